// Does the pixel check that a run does before it commits each result, on
// pairs of files that a run has left, and prints the CPU it takes:
//
//   check_cpu ROUNDS ORIGINAL RESULT [ORIGINAL RESULT...]
//
// An ORIGINAL ending in .bmp has its PNG RESULT decoded whole and measured
// against the BMP's size; any other pair is compared pixel by pixel. The files
// are read as the run reads them, in 128 KiB pieces. Prints "SECONDS PAIRS":
// the user + system CPU of one round over all pairs (the mean of ROUNDS).
// Exits 1 when a pair does not pass, as the run would then have kept the
// original.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "image/image_size.h"
#include "image/pixel_check.h"

namespace {

// A file's bytes through read(2), a piece at a time, as the run reads them.
class PieceSource : public ByteSource {
 public:
  explicit PieceSource(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {}
  ~PieceSource() override {
    if (fd_ >= 0) close(fd_);
  }
  PieceSource(const PieceSource&) = delete;
  PieceSource& operator=(const PieceSource&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Read(void* buffer, std::size_t size, std::size_t* got, std::string* error) override {
    *got = 0;
    if (start_ == end_) {
      const ssize_t read_now = read(fd_, piece_.data(), piece_.size());
      if (read_now < 0) {
        *error = std::strerror(errno);
        return false;
      }
      start_ = 0;
      end_ = static_cast<std::size_t>(read_now);
      if (end_ == 0) return true;
    }
    *got = std::min(size, end_ - start_);
    std::memcpy(buffer, piece_.data() + start_, *got);
    start_ += *got;
    return true;
  }

 private:
  int fd_;
  std::vector<unsigned char> piece_ = std::vector<unsigned char>(std::size_t{1} << 17);
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

bool EndsWithBmp(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".bmp";
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One check of a pair; false, said on standard error, when it does not pass.
bool CheckPair(const std::string& original, const std::string& result) {
  PieceSource result_bytes(result);
  PieceSource original_bytes(original);
  if (!result_bytes.ok() || !original_bytes.ok()) {
    std::cerr << "check_cpu: cannot open " << original << " or " << result << "\n";
    return false;
  }
  PixelCheck check;
  if (EndsWithBmp(original)) {
    std::string head(kBmpHeadSize, '\0');
    std::size_t got = 0;
    std::string error;
    ImageSize size;
    if (!original_bytes.Read(&head[0], head.size(), &got, &error) ||
        !BmpImageSize(head.substr(0, got), &size)) {
      std::cerr << "check_cpu: " << original << ": no BMP size\n";
      return false;
    }
    check = CheckPngDecodes(result_bytes, size.width, size.height);
  } else {
    check = ComparePngPixels(original_bytes, result_bytes);
  }
  if (!check.same())
    std::cerr << "check_cpu: " << result << ": " << PixelCheckReason(check) << "\n";
  return check.same();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 0;
  if (rounds < 1 || argc % 2 != 0) {
    std::cerr << "usage: check_cpu ROUNDS ORIGINAL RESULT [ORIGINAL RESULT...]\n";
    return 2;
  }
  const double start = CpuSeconds();
  for (int round = 0; round < rounds; ++round) {
    for (int i = 2; i + 1 < argc; i += 2) {
      if (!CheckPair(argv[i], argv[i + 1])) return 1;
    }
  }
  std::printf("%.4f %d\n", (CpuSeconds() - start) / rounds, (argc - 2) / 2);
  return 0;
}
