# Freestanding PE32+ images for UEFI DXE: clang++ for the Windows x86-64 target,
# linked by lld-link as EFI boot-service drivers. Nothing of the host is used.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FW_FIRMWARE ON CACHE BOOL "Building the shipped images" FORCE)

find_program(FW_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(FW_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(FW_LLVM_AR NAMES llvm-ar-14 llvm-ar REQUIRED)
find_program(FW_LLVM_RANLIB NAMES llvm-ranlib-14 llvm-ranlib REQUIRED)

set(CMAKE_CXX_COMPILER ${FW_CLANGXX})
set(CMAKE_AR ${FW_LLVM_AR} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${FW_LLVM_RANLIB} CACHE FILEPATH "" FORCE)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(FW_IMAGE_CXX_FLAGS
    "--target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone \
-fno-stack-protector -mno-stack-arg-probe -fno-asynchronous-unwind-tables -fshort-wchar \
-Werror=global-constructors -Werror=exit-time-destructors -Wall -Wextra -Wno-unused-parameter -Os -flto")
set(CMAKE_CXX_FLAGS_INIT "${FW_IMAGE_CXX_FLAGS}")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "")

set(CMAKE_CXX_LINK_EXECUTABLE
    "${FW_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /nodefaultlib /dll /opt:ref /opt:icf \
/filealign:32 /debug:none /Brepro <LINK_FLAGS> <OBJECTS> <LINK_LIBRARIES> /out:<TARGET>")
set(CMAKE_EXECUTABLE_SUFFIX .efi)
