#include "worker/json_report.h"

#include <nlohmann/json.hpp>

namespace {

// Keys in the order they are put, as the documentation lists them.
using Json = nlohmann::ordered_json;

// Whether text is valid UTF-8: no stray continuation byte, no overlong
// form, no surrogate, nothing beyond U+10FFFF, nothing cut short.
bool ValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return hex;
}

// Puts path into object under "path", and its bytes under "path_hex" when
// it is not valid UTF-8.
void PutPath(Json& object, const std::string& path) {
  if (ValidUtf8(path)) {
    object["path"] = path;
    return;
  }
  // The library's own repair (U+FFFD for each byte that breaks the text),
  // read back as the string it wrote.
  object["path"] = Json::parse(Json(path).dump(-1, ' ', false, Json::error_handler_t::replace));
  object["path_hex"] = Hex(path);
}

}  // namespace

std::string FileJsonLine(const FileRecord& record) {
  Json object = Json::object();
  PutPath(object, record.path);
  object["status"] = record.status;
  object["before"] = record.measured ? Json(record.before) : Json(nullptr);
  object["after"] = record.measured ? Json(record.after) : Json(nullptr);
  if (!record.output.empty()) {
    Json output = Json::object();
    PutPath(output, record.output);
    output["size"] = record.output_size;
    object["output"] = output;
  }
  if (!record.reason.empty()) object["reason"] = record.reason;
  // Reasons may quote what a tool said, which need not be UTF-8 either.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string SummaryJsonLine(unsigned int files, unsigned int reported, unsigned int failed,
                            std::uint64_t before, std::uint64_t after, const RunTally& tally,
                            double seconds) {
  const Json summary = {
      {"files", files},
      {"reported", reported},
      {"optimised", tally.optimised},
      {"unchanged", tally.unchanged},
      {"skipped", tally.skipped},
      {"failed", failed},
      {"bytes_before", before},
      {"bytes_after", after},
      {"bytes_saved", tally.saved},
      {"pngs_made", tally.made_pngs},
      {"png_bytes", tally.made_bytes},
      {"seconds", seconds},
  };
  return Json{{"summary", summary}}.dump();
}
