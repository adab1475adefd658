// The text signature and the frame name built from a function's parameter
// table: inspect reads the signature as ASCII, so every non-ASCII character of
// a default must be escaped the way Python source spells it, whatever its
// UTF-8 length; a method's receiver is $self, a constructor's signature is its
// class's and has none.
#include <string_view>

#include "check.hpp"
#include "py/function_signature.hpp"

namespace {

using keltra::py::display_name;
using keltra::py::doc_of;
using keltra::py::FunctionSignature;
using keltra::py::kConstructor;
using keltra::py::qualified_name_of;
using keltra::py::required_count;

constexpr FunctionSignature<0> kNone = {"none", {}, "\n    doc\n    "};
constexpr FunctionSignature<2> kRequired = {"两个", {{{"a"}, {"b"}}}};
// é (2 bytes), 暂 (3 bytes), U+1F600 (4 bytes) and ASCII around them.
constexpr FunctionSignature<3> kDefaults = {
    "f", {{{"a"}, {"b", "'x\xc3\xa9\xe6\x9a\x82y\xf0\x9f\x98\x80'"}, {"c", "24"}}}};
constexpr FunctionSignature<1> kMethod = {"encrypt", {{{"message"}}}, "\n    doc", "RSAUtil"};
constexpr FunctionSignature<2> kInit = {
    kConstructor, {{{"key", "'k'"}, {"iv", "b'v'"}}}, "", "AESUtil"};
constexpr FunctionSignature<0> kBareInit = {kConstructor, {}, "", "soft"};

struct SignatureCase {
    const char* text;
    std::string_view expected;
};

constexpr SignatureCase kCases[] = {
    {doc_of<kNone>(), "none($module, /)\n--\n\n\n    doc\n    "},
    {doc_of<kRequired>(), "两个($module, /, a, b)\n--\n\n"},
    {doc_of<kDefaults>(), "f($module, /, a, b='x\\u00e9\\u6682y\\U0001f600', c=24)\n--\n\n"},
    {doc_of<kMethod>(), "encrypt($self, /, message)\n--\n\n\n    doc"},
    {doc_of<kInit>(), "AESUtil(key='k', iv=b'v')\n--\n\n"},
    {doc_of<kBareInit>(), "soft()\n--\n\n"},
    {qualified_name_of<kRequired>(), "Keltra.两个"},
    {qualified_name_of<kMethod>(), "Keltra.RSAUtil.encrypt"},
    {qualified_name_of<kInit>(), "Keltra.AESUtil.__init__"},
    {display_name(kInit), "AESUtil"},
    {display_name(kMethod), "encrypt"},
};

}  // namespace

TEST_CASE("function signature: the text signature and names from the parameter table") {
    for (const SignatureCase& c : kCases) {
        CHECK_EQ(std::string_view(c.text), c.expected);
    }
}

TEST_CASE("function signature: the parameters before the first default are required") {
    CHECK_EQ(required_count(kNone), 0u);
    CHECK_EQ(required_count(kRequired), 2u);
    CHECK_EQ(required_count(kDefaults), 1u);
}
