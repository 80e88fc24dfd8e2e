// Files whose names the test spells in Unicode (UTF-8), made and read
// through the system's own Unicode file functions, so that names outside
// the ANSI code page can be made on Windows.
#ifndef SHRINKDIR_TESTS_SUPPORT_WIDE_FILES_H_
#define SHRINKDIR_TESTS_SUPPORT_WIDE_FILES_H_

#include <string>

// The ANSI code page that narrow names are in, or 0 where names are bytes
// (POSIX).
unsigned AnsiCodePage();

// Writes data to the file utf8_name in directory (a narrow path ending in a
// separator). On POSIX the UTF-8 bytes are the name. Throws on failure.
void WriteUnicodeFile(const std::string& directory, const std::string& utf8_name,
                      const std::string& data);

// Makes the directory utf8_name in directory, as WriteUnicodeFile names a
// file. Throws on failure.
void MakeUnicodeDirectory(const std::string& directory, const std::string& utf8_name);

// The contents of that file. Throws when it cannot be read.
std::string ReadUnicodeFile(const std::string& directory, const std::string& utf8_name);

// A file's access list as SDDL text ("D:..."), and setting it from such
// text as the file's own, not inherited. Windows only: on POSIX the first
// returns "" and the second does nothing. Both throw on failure.
std::string AccessList(const std::string& path);
void SetAccessList(const std::string& path, const std::string& sddl);

// A file's Windows attributes (FILE_ATTRIBUTE_READONLY and the like), and
// setting them. Windows only: on POSIX the first returns 0 and the second
// does nothing. Both throw on failure.
unsigned long FileAttributeBits(const std::string& path);
void SetFileAttributeBits(const std::string& path, unsigned long bits);

// Holds a file open for reading and writing, sharing both but not its
// deletion, as another program may, for the life of the object (Windows; on
// POSIX it holds nothing and held() is false).
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path);
  ~HeldOpen();
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool held() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

#endif  // SHRINKDIR_TESTS_SUPPORT_WIDE_FILES_H_
