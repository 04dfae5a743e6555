// CSharedModule: one shared object loaded at run time (dlopen), for the
// parts of the program that only some instances need: the desktop module
// and the X11 client library. Every symbol is bound when it loads, so a
// module that does not fit this program fails here, with the loader's
// reason, rather than later in a call. Unloaded when the object goes,
// unless told to stay.
#pragma once

#include <string>

class CSharedModule {
 public:
  CSharedModule() = default;
  ~CSharedModule();
  CSharedModule(CSharedModule&& other) noexcept;
  CSharedModule& operator=(CSharedModule&& other) noexcept;
  CSharedModule(const CSharedModule&) = delete;
  CSharedModule& operator=(const CSharedModule&) = delete;

  // `file` is a path (used as it is) or a library's soname (found the way
  // the program's own libraries are). False with Error() set on failure.
  bool Open(const std::string& file);
  // From now on never unloaded, even when this object goes: for a module
  // whose libraries register themselves with those already loaded.
  void Stay();
  bool IsOpen() const { return m_handle != nullptr; }
  // Null when the module has no such symbol (Error() then says so).
  void* Symbol(const char* name);
  template <typename T>
  T Function(const char* name) {
    return reinterpret_cast<T>(Symbol(name));
  }
  const std::string& Error() const { return m_error; }
  void Close();

 private:
  void* m_handle = nullptr;
  std::string m_file;
  std::string m_error;
};
