#include "webapp/builtin.h"

#include "webapp/zip_tree.h"

// The archive is linked in by the assembler (.incbin), not turned into C arrays.
// The stamp header holds the archive's digest, so that a cached object of this
// file is never taken for a changed archive.
#include "webapp/builtin_stamp.h"

#ifndef VELKORA_BUILTIN_ZIP
#error "VELKORA_BUILTIN_ZIP names the packed web client"
#endif

__asm__(
    ".pushsection .rodata.velkora_builtin_zip,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl velkora_builtin_zip_start\n"
    ".hidden velkora_builtin_zip_start\n"
    "velkora_builtin_zip_start:\n"
    ".incbin \"" VELKORA_BUILTIN_ZIP
    "\"\n"
    ".globl velkora_builtin_zip_end\n"
    ".hidden velkora_builtin_zip_end\n"
    "velkora_builtin_zip_end:\n"
    ".popsection\n");

extern "C" const char velkora_builtin_zip_start[];
extern "C" const char velkora_builtin_zip_end[];

namespace velkora::webapp {

std::string_view BuiltInBytes() {
  return {velkora_builtin_zip_start,
          static_cast<std::size_t>(velkora_builtin_zip_end - velkora_builtin_zip_start)};
}

Result<std::shared_ptr<const Tree>> BuiltIn() {
  return OpenZipUnowned(BuiltInBytes());
}

}  // namespace velkora::webapp
