// dlopen, dlsym and dlclose behind CSharedModule.
#include "platform/sharedmodule.h"

#include <dlfcn.h>

#include <utility>

CSharedModule::~CSharedModule() { Close(); }

CSharedModule::CSharedModule(CSharedModule&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_file(std::move(other.m_file)), m_error(std::move(other.m_error)) {}

CSharedModule& CSharedModule::operator=(CSharedModule&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, nullptr);
    m_file = std::move(other.m_file);
    m_error = std::move(other.m_error);
  }
  return *this;
}

bool CSharedModule::Open(const std::string& file) {
  Close();
  m_error.clear();
  // RTLD_NOW: an unresolved symbol is an error now, not a crash later;
  // RTLD_LOCAL: nothing else binds to the module's own names.
  m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) {
    const char* why = dlerror();
    m_error = why ? why : "cannot be loaded";
    return false;
  }
  m_file = file;
  return true;
}

void CSharedModule::Stay() {
  if (!m_handle) return;
  // Opening it again with RTLD_NODELETE marks the loaded module itself.
  if (void* again = dlopen(m_file.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(again);
}

void* CSharedModule::Symbol(const char* name) {
  if (!m_handle) return nullptr;
  dlerror();
  void* p = dlsym(m_handle, name);
  if (!p) {
    const char* why = dlerror();
    m_error = why ? why : std::string(name) + ": no such symbol";
  }
  return p;
}

void CSharedModule::Close() {
  if (m_handle) dlclose(m_handle);
  m_handle = nullptr;
}
