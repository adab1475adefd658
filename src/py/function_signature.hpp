// A function's or method's name, parameters and documentation in one table:
// the argument parser reads the parameter names from it, and its text
// signature (the "name($module, /, ...)\n--\n\n" head of __doc__ that inspect
// reads) is built from it at compile time, so the two cannot drift apart.
#pragma once

#include <array>
#include <cstddef>

namespace keltra::py {

struct Parameter {
    const char* name;
    // The default as Python source (UTF-8), or nullptr for a required
    // parameter. Parameters with defaults come last.
    const char* default_text = nullptr;
};

template <std::size_t N>
struct FunctionSignature {
    const char* name;
    std::array<Parameter, N> parameters;
    const char* doc = "";              // the documentation after the text signature
    const char* receiver = "$module";  // "$self" for a method
};

// How many leading parameters have no default.
template <std::size_t N>
constexpr std::size_t required_count(const FunctionSignature<N>& function) {
    std::size_t required = 0;
    while (required < N && function.parameters[required].default_text == nullptr) {
        ++required;
    }
    return required;
}

namespace detail {

template <std::size_t N>
constexpr bool defaults_last(const FunctionSignature<N>& function) {
    for (std::size_t i = required_count(function); i < N; ++i) {
        if (function.parameters[i].default_text == nullptr) {
            return false;
        }
    }
    return true;
}

struct Counter {
    std::size_t size = 0;
    constexpr void put(char) { ++size; }
};

template <std::size_t Size>
struct Writer {
    std::array<char, Size> text{};
    std::size_t at = 0;
    constexpr void put(char c) { text[at++] = c; }
};

constexpr void put_text(auto& out, const char* text) {
    while (*text != '\0') {
        out.put(*text++);
    }
}

// inspect reads text signatures as ASCII: every other character of a default
// goes out as a \u or \U escape.
constexpr void put_ascii_source(auto& out, const char* text) {
    constexpr char kHex[] = "0123456789abcdef";
    while (*text != '\0') {
        const auto lead = static_cast<unsigned char>(*text++);
        if (lead < 0x80) {
            out.put(static_cast<char>(lead));
            continue;
        }
        const int continuation = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        char32_t code = lead & (0x3F >> continuation);
        for (int i = 0; i < continuation; ++i) {
            code = (code << 6) | (static_cast<unsigned char>(*text++) & 0x3F);
        }
        const int digits = code > 0xFFFF ? 8 : 4;
        out.put('\\');
        out.put(digits == 8 ? 'U' : 'u');
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            out.put(kHex[(code >> shift) & 0xF]);
        }
    }
}

template <std::size_t N>
constexpr void put_doc(auto& out, const FunctionSignature<N>& function) {
    put_text(out, function.name);
    out.put('(');
    put_text(out, function.receiver);
    put_text(out, ", /");
    for (const Parameter& parameter : function.parameters) {
        put_text(out, ", ");
        put_text(out, parameter.name);
        if (parameter.default_text != nullptr) {
            out.put('=');
            put_ascii_source(out, parameter.default_text);
        }
    }
    put_text(out, ")\n--\n\n");
    put_text(out, function.doc);
}

template <const auto& Function>
struct DocText {
    static_assert(defaults_last(Function), "parameters with defaults come last");
    static constexpr std::size_t size = [] {
        Counter counter;
        put_doc(counter, Function);
        return counter.size;
    }();
    static constexpr std::array<char, size + 1> text = [] {
        Writer<size + 1> writer;
        put_doc(writer, Function);
        return writer.text;
    }();
};

}  // namespace detail

// The PyMethodDef documentation of `Function`, a FunctionSignature constant.
template <const auto& Function>
constexpr const char* doc_of() {
    return detail::DocText<Function>::text.data();
}

}  // namespace keltra::py
