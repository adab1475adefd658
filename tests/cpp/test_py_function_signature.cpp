// The text signature built from a function's parameter table: inspect reads
// it as ASCII, so every non-ASCII character of a default must be escaped the
// way Python source spells it, whatever its UTF-8 length.
#include <string_view>

#include "check.hpp"
#include "py/function_signature.hpp"

namespace {

using keltra::py::doc_of;
using keltra::py::FunctionSignature;
using keltra::py::required_count;

constexpr FunctionSignature<0> kNone = {"none", {}, "\n    doc\n    "};
constexpr FunctionSignature<2> kRequired = {"两个", {{{"a"}, {"b"}}}};
// é (2 bytes), 暂 (3 bytes), U+1F600 (4 bytes) and ASCII around them.
constexpr FunctionSignature<3> kDefaults = {
    "f", {{{"a"}, {"b", "'x\xc3\xa9\xe6\x9a\x82y\xf0\x9f\x98\x80'"}, {"c", "24"}}}};

struct SignatureCase {
    const char* doc;
    std::string_view expected;
};

constexpr SignatureCase kCases[] = {
    {doc_of<kNone>(), "none($module, /)\n--\n\n\n    doc\n    "},
    {doc_of<kRequired>(), "两个($module, /, a, b)\n--\n\n"},
    {doc_of<kDefaults>(), "f($module, /, a, b='x\\u00e9\\u6682y\\U0001f600', c=24)\n--\n\n"},
};

}  // namespace

TEST_CASE("function signature: the text signature from the parameter table") {
    for (const SignatureCase& c : kCases) {
        CHECK_EQ(std::string_view(c.doc), c.expected);
    }
}

TEST_CASE("function signature: the parameters before the first default are required") {
    CHECK_EQ(required_count(kNone), 0u);
    CHECK_EQ(required_count(kRequired), 2u);
    CHECK_EQ(required_count(kDefaults), 1u);
}
