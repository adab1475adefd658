// RSA public-key import: both readers either refuse with keltra::Error of the
// documented kinds or give a key whose modulus and exponent are odd and above
// 1, and which exports to SubjectPublicKeyInfo PEM that both readers take back
// to the same modulus and exponent. The strict reader must also ignore what
// its rules say it skips: header lines inside the block, text around it,
// blanks around lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/rsa_public_key.hpp"
#include "fuzz_check.hpp"

namespace {

using keltra::Bytes;
using keltra::ByteView;
using keltra::ErrorKind;
using keltra::crypto::RsaPublicKey;

constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";

struct Numbers {
    Bytes modulus;
    Bytes exponent;
    bool operator==(const Numbers&) const = default;
};

Numbers numbers_of(const RsaPublicKey& key, const char* what) {
    return {fuzz::must_return([&] { return key.modulus(); }, what),
            fuzz::must_return([&] { return key.public_exponent(); }, what)};
}

// What the strict reader made of a text: the key's numbers, or the error kind.
struct StrictOutcome {
    std::optional<Numbers> numbers;
    std::optional<ErrorKind> error;
    bool operator==(const StrictOutcome&) const = default;
};

StrictOutcome strict_outcome(std::string_view text) {
    std::optional<RsaPublicKey> key;
    try {
        key.emplace(RsaPublicKey::import_spki_pem(keltra::as_bytes(text)));
    } catch (const keltra::Error& error) {
        fuzz::require(error.kind() == ErrorKind::Value || error.kind() == ErrorKind::Type,
                      "import_spki_pem threw an Error that is neither Value nor Type");
        return {std::nullopt, error.kind()};
    }
    return {numbers_of(*key, "reading a key import_spki_pem accepted"), std::nullopt};
}

std::string_view strip(std::string_view line) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

// `text` with a header line put right after its first BEGIN line, or nullopt
// when it has none.
std::optional<std::string> with_header_line(std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (strip(text.substr(start, next - start)) == kBegin) {
            std::string out(text.substr(0, next));
            out += end == std::string_view::npos ? "\n" : "";
            out += "Comment: inserted by the fuzzer\n";
            out += text.substr(next);
            return out;
        }
        start = next;
    }
    return std::nullopt;
}

// The exported PEM dressed in what the strict reader skips: text around the
// block, a header line in it, CR LF line ends and indentation.
std::string decorated(std::string_view pem) {
    std::string out = "A key, with words before it: and a colon\n";
    for (std::size_t start = 0; start < pem.size();) {
        const std::size_t end = pem.find('\n', start);
        out += "  ";
        out += pem.substr(start, end - start);
        out += " \r\n";
        if (start == 0) {
            out += "Proc-Type: 4,NONE\r\n";
        }
        start = end == std::string_view::npos ? pem.size() : end + 1;
    }
    out += "and after it: -----BEGIN PUBLIC KEY----- in running text\n";
    return out;
}

bool has_leading_zero(const Bytes& magnitude) {
    return !magnitude.empty() && magnitude.front() == 0;
}

bool is_odd_above_one(const Bytes& magnitude) {
    return !magnitude.empty() && (magnitude.back() & 1) != 0 &&
           !(magnitude.size() == 1 && magnitude.front() == 1);
}

// An imported key can be read, exported, and read back unchanged.
void check_imported(const RsaPublicKey& key) {
    const Numbers numbers = numbers_of(key, "reading an imported key");
    fuzz::require(!has_leading_zero(numbers.modulus) && !has_leading_zero(numbers.exponent),
                  "modulus or exponent has a leading zero byte");
    fuzz::require(is_odd_above_one(numbers.modulus) && is_odd_above_one(numbers.exponent),
                  "modulus or exponent is even or not above 1: no RSA key");
    fuzz::require(key.size_in_bytes() == numbers.modulus.size(),
                  "size_in_bytes is not the modulus size");

    const std::string pem = fuzz::must_return([&] { return key.export_pem(); }, "export_pem()");
    fuzz::require(pem.starts_with(std::string(kBegin) + "\n") &&
                      pem.ends_with("\n-----END PUBLIC KEY-----\n"),
                  "export_pem is not a PUBLIC KEY block ending in a line feed");

    const RsaPublicKey again = fuzz::must_return(
        [&] { return RsaPublicKey::import_any(keltra::as_bytes(pem)); }, "import_any(export_pem)");
    fuzz::require(numbers_of(again, "import_any(export_pem)") == numbers,
                  "import_any(export_pem) changed the key");
    fuzz::require(strict_outcome(pem) == StrictOutcome{numbers, std::nullopt},
                  "import_spki_pem(export_pem) did not give the key back");
    fuzz::require(strict_outcome(decorated(pem)) == StrictOutcome{numbers, std::nullopt},
                  "import_spki_pem did not skip header lines, blanks and text around the block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView input(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto any = fuzz::result_or_error([&] { return RsaPublicKey::import_any(input); },
                                           {ErrorKind::Value}, "import_any");
    if (any) {
        check_imported(*any);
    }

    const auto strict =
        fuzz::result_or_error([&] { return RsaPublicKey::import_spki_pem(input); },
                              {ErrorKind::Value, ErrorKind::Type}, "import_spki_pem");
    if (strict) {
        check_imported(*strict);
    }
    if (const std::optional<std::string> variant = with_header_line(text)) {
        fuzz::require(strict_outcome(*variant) == strict_outcome(text),
                      "a header line after BEGIN changed what import_spki_pem gives");
    }
    return 0;
}
