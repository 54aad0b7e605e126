// Built-in resources are RCDATA resources of our own executable, looked up by name.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "app/resources.h"

namespace {

bool exe_path_set = false;
std::string exe_path_override;

// The bytes are copied, so the module can be let go at once and the buffer is ours.
bool copy_resource(HMODULE module, const char* name, LoadedBuffer* out) {
  HRSRC found = FindResourceA(module, name, MAKEINTRESOURCEA(10));  // RT_RCDATA
  if (found == nullptr) return false;
  const DWORD size = SizeofResource(module, found);
  if (size == 0) return false;
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return false;
  const void* bytes = LockResource(loaded);
  if (bytes == nullptr) return false;
  auto* data = new (std::nothrow) uint8_t[size];
  if (data == nullptr) return false;
  std::memcpy(data, bytes, size);
  out->data = data;
  out->size = size;
  return true;
}

}  // namespace

void resources_set_exe_path(const char* path) {
  exe_path_set = path != nullptr;
  exe_path_override = path != nullptr ? path : "";
}

bool builtin_load(const char* name, LoadedBuffer* out) {
  if (name == nullptr || out == nullptr) return false;
  if (!exe_path_set) return copy_resource(nullptr, name, out);  // our own executable
  // Mapped as data only: none of its code runs and nothing it imports is loaded.
  HMODULE module = LoadLibraryExA(exe_path_override.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return false;
  const bool ok = copy_resource(module, name, out);
  FreeLibrary(module);
  return ok;
}
