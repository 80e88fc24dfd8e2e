/*
 * Carries out the Unicode-file helpers on Windows through the wide file functions. WidePath
 * converts the directory from the ANSI code page and the name from UTF-8, then joins them. Handle
 * closes each opened file when it leaves scope. Access lists go through SDDL text and the security
 * API, while attributes and HeldOpen use the ANSI functions with the path as given.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <stdexcept>

#include "support/wide_files.h"

namespace {

// Asks for the length first, then converts into a string of that size; empty text, or a conversion
// that returns length 0, gives an empty string.
std::wstring Wide(const std::string& text, UINT code_page) {
  const int length =
      MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (length != 0) {
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  }
  return wide;
}

std::wstring WidePath(const std::string& directory, const std::string& utf8_name) {
  // Each part is converted in its own code page before joining, since the two are encoded
  // differently.
  return Wide(directory, CP_ACP) + Wide(utf8_name, CP_UTF8);
}

// Owns one handle and closes it on destruction unless it is INVALID_HANDLE_VALUE, the value
// CreateFileW returns on failure; it cannot be copied, so the handle is closed once.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

unsigned AnsiCodePage() { return GetACP(); }

void MakeUnicodeDirectory(const std::string& directory, const std::string& utf8_name) {
  if (!CreateDirectoryW(WidePath(directory, utf8_name).c_str(), nullptr)) {
    throw std::runtime_error("cannot make directory " + utf8_name + ": error " +
                             std::to_string(GetLastError()));
  }
}

void WriteUnicodeFile(const std::string& directory, const std::string& utf8_name,
                      const std::string& data) {
  // Share mode 0 keeps other opens out while writing, and CREATE_ALWAYS replaces and truncates any
  // existing file. A short write counts as failure.
  const Handle file(CreateFileW(WidePath(directory, utf8_name).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file.get() == INVALID_HANDLE_VALUE ||
      !WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    throw std::runtime_error("cannot write " + directory + utf8_name + ": error " +
                             std::to_string(GetLastError()));
  }
}

std::string ReadUnicodeFile(const std::string& directory, const std::string& utf8_name) {
  const Handle file(CreateFileW(WidePath(directory, utf8_name).c_str(), GENERIC_READ,
                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot read " + directory + utf8_name + ": error " +
                             std::to_string(GetLastError()));
  }
  std::string data;
  char buffer[65536];
  // Reads in 64 KiB pieces until ReadFile reports zero bytes, the end of the file, or fails.
  DWORD n = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
  return data;
}

std::string AccessList(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The call allocates the descriptor, which is freed with LocalFree, as is the SDDL text; the
  // descriptor is freed before a failed conversion throws.
  const DWORD code = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) throw std::runtime_error("cannot read the access list of " + path);
  char* text = nullptr;
  const bool ok = ConvertSecurityDescriptorToStringSecurityDescriptorA(
                      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) != FALSE;
  LocalFree(descriptor);
  if (!ok) throw std::runtime_error("cannot describe the access list of " + path);
  const std::string sddl = text;
  LocalFree(text);
  return sddl;
}

void SetAccessList(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    throw std::runtime_error("bad access list " + sddl);
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL access = nullptr;
  // access points into descriptor, so descriptor is freed only after SetNamedSecurityInfoA has
  // used it.
  GetSecurityDescriptorDacl(descriptor, &present, &access, &defaulted);
  // SetNamedSecurityInfoA takes a writable name, hence the copy.
  std::string name = path;
  // PROTECTED_DACL_SECURITY_INFORMATION blocks entries inherited from the parent, so the list is
  // exactly the one given.
  const DWORD code = SetNamedSecurityInfoA(&name[0], SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, access, nullptr);
  LocalFree(descriptor);
  if (code != ERROR_SUCCESS) throw std::runtime_error("cannot set the access list of " + path);
}

unsigned long FileAttributeBits(const std::string& path) {
  // INVALID_FILE_ATTRIBUTES is the failure value.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw std::runtime_error("cannot read the attributes of " + path);
  return attributes;
}

void SetFileAttributeBits(const std::string& path, unsigned long bits) {
  if (!SetFileAttributesA(path.c_str(), bits)) throw std::runtime_error("cannot set the attributes of " + path);
}

HeldOpen::HeldOpen(const std::string& path) {
  // Without FILE_SHARE_DELETE, another open for deleting or renaming the file fails while this
  // handle is held.
  const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  // handle_ is set only on success; a failure throws, so no object is left holding nothing.
  handle_ = handle;
}

HeldOpen::~HeldOpen() {
  if (handle_ != nullptr) CloseHandle(handle_);
}
