#!/usr/bin/env python3
"""Fails on spellings in product code that Microsoft's compiler rejects or, with
the warnings-as-errors of a Flutter app's build, refuses: compiler builtins and
GNU extensions, POSIX and mingw-only headers and functions, and the C runtime
functions it deprecates (C4996). Product code is engine/, ipc/, service/, tools/
and plugin/, without tests, fuzz targets and benchmarks. Comments and string
literals are not looked at. Exit code 1 and one line per finding, else 0.

Usage: scripts/check_portable.py [ROOT]
"""
import os
import re
import sys

PRODUCT_DIRS = ("engine", "ipc", "service", "tools", "plugin")
# x_posix.cpp is the native half of a module, built only off Windows.
NOT_PRODUCT = re.compile(r"(_test|_fuzz|_bench|_posix)\.(cpp|h)$|/test/")

# GNU spellings: builtins, attributes, inline assembly, case ranges, GCC
# pragmas, 128-bit integers. (Statement expressions look like brace-initialised
# arguments to a text search; the clang build's -Wgnu warnings catch them.)
GNU = [
    (re.compile(r"\b__builtin_\w+"), "a compiler builtin (use <bit>, <cstring> or <limits>)"),
    (re.compile(r"\b__attribute__\b"), "a GNU attribute (use a standard [[attribute]])"),
    (re.compile(r"\b(__asm__|__asm|asm)\s*(volatile\s*)?\("), "inline assembly"),
    (re.compile(r"\b(__typeof__|__typeof|typeof)\s*\("), "typeof (use decltype)"),
    (re.compile(r"\bcase\b[^:]*\.\.\."), "a case range"),
    (re.compile(r"#\s*pragma\s+GCC\b"), "a GCC pragma"),
    (re.compile(r"\b__int128\b|\b__extension__\b|\b__thread\b|\b__restrict__\b"), "a GNU extension"),
    (re.compile(r"\b__PRETTY_FUNCTION__\b"), "__PRETTY_FUNCTION__ (use __func__)"),
]
HEADERS = re.compile(
    r"#\s*include\s*<(unistd\.h|pthread\.h|strings\.h|dirent\.h|sys/[\w/]+\.h|x86intrin\.h|cpuid\.h|"
    r"_mingw[\w.]*|mingw[\w/.]*|fcntl\.h|poll\.h|netinet/[\w.]+|arpa/[\w.]+)>")
# Functions a call of which is refused: POSIX-only ones, and the C runtime's that
# Microsoft's compiler deprecates (C4996) under /W4.
FUNCTIONS = (
    "strcasecmp strncasecmp usleep nanosleep gettimeofday clock_gettime localtime_r gmtime_r strtok_r "
    "mkstemp realpath setenv unsetenv popen pclose "
    "strcpy strcat strncpy strncat sprintf vsprintf sscanf fscanf scanf vsscanf strtok fopen freopen "
    "_wfopen _wfreopen getenv _wgetenv localtime gmtime ctime asctime strerror wcscpy wcscat wcsncpy "
    "wcsncat wcstok mbstowcs wcstombs mbsrtowcs wcsrtombs strdup wcsdup _snprintf _snwprintf "
    "swprintf vswprintf itoa _itoa tmpnam tmpfile fdopen mktemp stricmp strnicmp wcsicmp "
    "unlink access chdir getcwd isatty fileno dup dup2 lseek creat chmod mkdir rmdir getpid putenv tempnam "
    "umask strlwr strupr strrev memccpy ecvt fcvt gcvt ltoa ultoa swab getch kbhit wcsnicmp strcmpi "
    "swscanf _vsnprintf _vsnwprintf _splitpath _wsplitpath _makepath _wmakepath _strlwr _wcslwr _strupr _wcsupr "
    # Windows' SDK marks these deprecated too (C4996): version lies, IPv4-only
    # Winsock calls, ANSI Winsock conversions.
    "GetVersionExW GetVersionExA GetVersionEx inet_addr inet_ntoa gethostbyname gethostbyaddr "
    "WSAAddressToStringA WSAAddressToStringW WSAStringToAddressA WSAStringToAddressW WSASocketA"
).split()
# Standard library names Microsoft's library deprecates (C4996) under C++17/20.
DEPRECATED_STD = re.compile(r"\bstd::(wstring_convert|codecvt_utf8_utf16|codecvt_utf8|codecvt_utf16|result_of|"
                            r"uncaught_exception|is_pod|raw_storage_iterator|get_temporary_buffer)\b")
CALL = re.compile(r"(?:^|[^.>\w:]|\bstd::|[^\w]::)(" + "|".join(FUNCTIONS) + r")\s*\(")


def strip(text):
    """The text with comments, string and character literals blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def product_files(root):
    """(path, path relative to root, file name) of every product source file."""
    for top in PRODUCT_DIRS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".cc")):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                if not NOT_PRODUCT.search(rel.replace(os.sep, "/")):
                    yield path, rel, name


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    findings = []
    for path, rel, name in product_files(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            raw = f.read()
        for number, line in enumerate(raw.splitlines(), 1):
            m = HEADERS.search(line)
            if m:
                findings.append(f"{rel}:{number}: <{m.group(1)}> is not a header of Windows' toolchain")
        for number, line in enumerate(strip(raw).splitlines(), 1):
            for pattern, why in GNU:
                if pattern.search(line):
                    findings.append(f"{rel}:{number}: {why}")
            m = DEPRECATED_STD.search(line)
            if m:
                findings.append(f"{rel}:{number}: std::{m.group(1)} is deprecated (C4996) by Microsoft's library")
            for m in CALL.finditer(line):
                findings.append(f"{rel}:{number}: {m.group(1)}() is POSIX-only or deprecated (C4996) "
                                "by Microsoft's compiler")
    for finding in findings:
        print(finding)
    if findings:
        print(f"check_portable: {len(findings)} finding(s) in product code")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
