# The hardening that Debian builds its own packages with (what dpkg-buildflags gives, with bindnow
# and the x86 control-flow protection), and the same where the mingw-w64 toolchain has it, for our
# own targets through parprep_project_options.
# Fuzz builds leave it out: the sanitizers bring their own checks, and the fortified string
# functions would hide accesses from them.
include(CheckCXXCompilerFlag)

option(PARPREP_HARDENING "Build with stack protection, fortified functions, PIE and full RELRO"
  ON)
if(NOT PARPREP_HARDENING OR PARPREP_FUZZ)
  return()
endif()

target_compile_options(parprep_project_options INTERFACE
  -fstack-protector-strong -Wformat -Werror=format-security)
# The C library checks buffer sizes only where the optimiser knows them; without optimisation it
# warns that the definition does nothing, so Debug builds go without it. Some compilers (Ubuntu's)
# define it themselves, and a second definition would be a warning, an error here: undefine it
# first. A level given in CMAKE_CXX_FLAGS is left as it is.
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  target_compile_options(parprep_project_options INTERFACE
    "$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
endif()

check_cxx_compiler_flag(-fcf-protection PARPREP_HAS_CF_PROTECTION)
if(PARPREP_HAS_CF_PROTECTION)
  target_compile_options(parprep_project_options INTERFACE -fcf-protection)
endif()

if(WIN32)
  # Windows' counterparts of PIE and a non-executable stack: a relocatable image with ASLR (high
  # entropy on 64 bits) and DEP. mingw-w64 takes the fortified functions and the stack guard from
  # its static libssp, which the compiler driver links only when the flag is given to the link
  # as well; libssp seeds the guard through ADVAPI32, a DLL of Windows itself.
  target_link_options(parprep_project_options INTERFACE
    -fstack-protector-strong LINKER:--dynamicbase LINKER:--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_link_options(parprep_project_options INTERFACE LINKER:--high-entropy-va)
  endif()
else()
  # -fPIE rather than CMake's POSITION_INDEPENDENT_CODE, which compiles the static core library
  # with -fPIC: that would make its functions interposable and keep the optimiser from inlining
  # them into the conversion loop. Nothing here is a shared library.
  target_compile_options(parprep_project_options INTERFACE -fPIE)
  target_link_options(parprep_project_options INTERFACE -pie LINKER:-z,relro LINKER:-z,now)
endif()
