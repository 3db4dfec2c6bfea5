#!/usr/bin/env python3
"""Include what you use, for the standard library: fails where product code names
a standard facility (std::vector, std::countr_zero, uint32_t, ...) without
including its header in the same file, or, for a .cpp file, in the header of the
same name beside it (x.h also for x_win.cpp, x_posix.cpp, x_none.cpp). libstdc++ pulls in much transitively that Microsoft's
standard library does not, so such a file builds here and breaks there.
Product code and the stripping of comments and literals are as in
check_portable.py. Names that several headers declare (size_t, std::swap,
std::begin, std::hash, ...) are not checked. Exit code 1 and one line per
finding, else 0.

Usage: scripts/check_includes.py [ROOT]
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_portable import product_files, strip  # noqa: E402

# header: names after "std::" (a name ending in "::" is a namespace).
TABLE = {
    "algorithm": "sort stable_sort find find_if find_if_not min max minmax clamp copy copy_if copy_n fill fill_n "
                 "any_of all_of none_of remove remove_if count count_if reverse equal lower_bound upper_bound "
                 "transform search unique min_element max_element replace replace_if mismatch for_each "
                 "binary_search partition rotate",
    "array": "array",
    "atomic": "atomic atomic_flag memory_order memory_order_relaxed memory_order_acquire memory_order_release "
              "memory_order_acq_rel memory_order_seq_cst",
    "bit": "countr_zero countl_zero countr_one countl_one popcount bit_cast has_single_bit bit_width bit_ceil bit_floor",
    "bitset": "bitset",
    "cctype": "isdigit isalpha isalnum isspace isxdigit isupper islower isprint tolower toupper",
    "charconv": "from_chars to_chars from_chars_result to_chars_result chars_format",
    "chrono": "chrono::",
    "cmath": "floor ceil pow sqrt isnan isfinite isinf lround llround round trunc fabs log exp",
    "condition_variable": "condition_variable condition_variable_any cv_status",
    "cstdint": "int8_t int16_t int32_t int64_t uint8_t uint16_t uint32_t uint64_t uintptr_t intptr_t intmax_t uintmax_t",
    "cstdio": "snprintf printf fprintf fputs puts fflush FILE",
    "cstdlib": "strtol strtoul strtoll strtoull strtod exit abort malloc free calloc realloc qsort",
    "cstring": "strlen memcpy memmove memcmp memset memchr strchr strrchr strcmp strncmp strstr",
    "deque": "deque",
    "exception": "exception exception_ptr current_exception rethrow_exception make_exception_ptr terminate",
    "filesystem": "filesystem::",
    "fstream": "ifstream ofstream fstream",
    "functional": "function invoke ref cref reference_wrapper bind_front not_fn",
    "future": "future promise async shared_future packaged_task",
    "iomanip": "setw setfill setprecision quoted put_time",
    "iostream": "cout cerr clog cin wcout wcerr",
    "iterator": "back_inserter inserter distance next prev advance istreambuf_iterator ostream_iterator "
                "reverse_iterator",
    "limits": "numeric_limits",
    "list": "list",
    "map": "map multimap",
    "memory": "unique_ptr shared_ptr weak_ptr make_unique make_shared enable_shared_from_this addressof",
    "mutex": "mutex recursive_mutex timed_mutex lock_guard unique_lock scoped_lock once_flag call_once "
             "defer_lock try_to_lock adopt_lock",
    "new": "bad_alloc nothrow",
    "numeric": "accumulate iota gcd lcm",
    "optional": "optional nullopt make_optional bad_optional_access",
    "queue": "queue priority_queue",
    "set": "set multiset",
    "shared_mutex": "shared_mutex shared_lock",
    "span": "span dynamic_extent",
    "sstream": "ostringstream istringstream stringstream wostringstream",
    "stack": "stack",
    "stdexcept": "runtime_error logic_error out_of_range invalid_argument length_error range_error overflow_error",
    "stop_token": "stop_token stop_source stop_callback",
    "string": "string wstring u8string u16string basic_string char_traits to_string to_wstring stoi stol stoul "
              "stoll stoull getline",
    "string_view": "string_view wstring_view basic_string_view",
    "system_error": "system_error error_code error_category system_category generic_category errc make_error_code",
    "thread": "thread jthread this_thread::",
    "tuple": "tuple make_tuple tie get_if_never apply tuple_size tuple_element",
    "type_traits": "is_same is_same_v enable_if enable_if_t decay decay_t remove_reference remove_reference_t "
                   "remove_cv remove_cv_t remove_cvref_t conditional conditional_t underlying_type underlying_type_t "
                   "is_integral_v is_unsigned_v is_signed_v is_enum_v is_trivially_copyable_v is_invocable_v "
                   "invoke_result_t integral_constant true_type false_type is_convertible_v is_base_of_v "
                   "is_constant_evaluated",
    "unordered_map": "unordered_map unordered_multimap",
    "unordered_set": "unordered_set unordered_multiset",
    "utility": "move forward pair make_pair exchange in_place in_place_t index_sequence make_index_sequence "
               "as_const declval",
    "variant": "variant visit holds_alternative get_if monostate variant_alternative_t",
    "vector": "vector",
}
# Spelled without std:: as often as with it.
UNQUALIFIED = {"cstdint": TABLE["cstdint"].split()}
# Overloads of a name in another header also satisfy it.
ALSO = {"move": {"algorithm"}, "getline": {"istream"}, "cout": {"ostream"}}

INCLUDE = re.compile(r'#\s*include\s*[<"]([^>"]+)[>"]')


def patterns():
    out = []
    for header, names in TABLE.items():
        for name in names.split():
            if name.endswith("::"):
                regex = r"\bstd::" + re.escape(name)
            else:
                regex = r"\bstd::" + re.escape(name) + r"\b(?!::)"
            out.append((re.compile(regex), name.rstrip(":"), header))
    for header, names in UNQUALIFIED.items():
        for name in names:
            out.append((re.compile(r"(?<![\w:])" + name + r"\b"), name, header))
    return out


def includes(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return set(INCLUDE.findall(f.read()))
    except OSError:
        return set()


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    checks = patterns()
    findings = []
    for path, rel, name in product_files(root):
        have = includes(path)
        if name.endswith((".cpp", ".cc")):
            stem = os.path.splitext(path)[0]
            have |= includes(stem + ".h")
            # A platform's half of a module (x_win.cpp) implements x.h.
            have |= includes(re.sub(r"_(win|posix|none)$", "", stem) + ".h")
        with open(path, encoding="utf-8", errors="replace") as f:
            text = strip(f.read())
        seen = set()
        for number, line in enumerate(text.splitlines(), 1):
            if line.lstrip().startswith("#"):
                continue
            for regex, symbol, header in checks:
                if (symbol, header) in seen or header in have or have & ALSO.get(symbol, set()):
                    continue
                if regex.search(line):
                    seen.add((symbol, header))
                    findings.append(f"{rel}:{number}: {symbol} needs #include <{header}>")
    for finding in findings:
        print(finding)
    if findings:
        print(f"check_includes: {len(findings)} finding(s) in product code")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
