// A function's, method's or constructor's name, parameters and documentation
// in one table: the argument parser reads the parameter names from it, and its
// text signature (the "name($module, /, ...)\n--\n\n" head of __doc__ that
// inspect reads) and the traceback frame's qualified name are built from it at
// compile time, so none of them can drift apart.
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
    const char* doc = "";         // the documentation after the text signature
    const char* owner = nullptr;  // the class of a method; nullptr for a module function
};

// The name "__init__" with an owner is that class's constructor: its text
// signature is the class's own, "Class(a, b)".
inline constexpr char kConstructor[] = "__init__";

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

constexpr bool same_text(const char* left, const char* right) {
    while (*left != '\0' && *left == *right) {
        ++left;
        ++right;
    }
    return *left == *right;
}

template <std::size_t N>
constexpr bool is_constructor(const FunctionSignature<N>& function) {
    return function.owner != nullptr && same_text(function.name, kConstructor);
}

template <std::size_t N>
constexpr void put_doc(auto& out, const FunctionSignature<N>& function) {
    const bool constructor = is_constructor(function);
    put_text(out, constructor ? function.owner : function.name);
    out.put('(');
    const char* separator = "";
    if (!constructor) {
        put_text(out, function.owner != nullptr ? "$self" : "$module");
        put_text(out, ", /");
        separator = ", ";
    }
    for (const Parameter& parameter : function.parameters) {
        put_text(out, separator);
        separator = ", ";
        put_text(out, parameter.name);
        if (parameter.default_text != nullptr) {
            out.put('=');
            put_ascii_source(out, parameter.default_text);
        }
    }
    put_text(out, ")\n--\n\n");
    put_text(out, function.doc);
}

// "Keltra.name", or "Keltra.Class.name" for a method.
template <std::size_t N>
constexpr void put_qualified_name(auto& out, const FunctionSignature<N>& function) {
    put_text(out, "Keltra.");
    if (function.owner != nullptr) {
        put_text(out, function.owner);
        out.put('.');
    }
    put_text(out, function.name);
}

struct DocPart {
    static constexpr void put(auto& out, const auto& function) { put_doc(out, function); }
};

struct QualifiedNamePart {
    static constexpr void put(auto& out, const auto& function) {
        put_qualified_name(out, function);
    }
};

// The text `Part` writes for `Function`, as a constant.
template <const auto& Function, typename Part>
struct CompiledText {
    static constexpr std::size_t size = [] {
        Counter counter;
        Part::put(counter, Function);
        return counter.size;
    }();
    static constexpr std::array<char, size + 1> text = [] {
        Writer<size + 1> writer;
        Part::put(writer, Function);
        return writer.text;
    }();
};

}  // namespace detail

// The PyMethodDef (or, for a constructor, the type's) documentation of
// `Function`, a FunctionSignature constant.
template <const auto& Function>
constexpr const char* doc_of() {
    static_assert(detail::defaults_last(Function), "parameters with defaults come last");
    return detail::CompiledText<Function, detail::DocPart>::text.data();
}

// The name of `Function`'s traceback frame.
template <const auto& Function>
constexpr const char* qualified_name_of() {
    return detail::CompiledText<Function, detail::QualifiedNamePart>::text.data();
}

// The name argument errors give: a constructor's is its class's.
template <std::size_t N>
constexpr const char* display_name(const FunctionSignature<N>& function) {
    return detail::is_constructor(function) ? function.owner : function.name;
}

}  // namespace keltra::py
