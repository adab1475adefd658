// ProcessPrng, for a Wine that lacks it (8.0 does; later ones have it):
// Windows exports it from bcryptprimitives.dll, and Rust's standard library
// draws its random numbers from it, so a Rust-built extension (mypy's parser)
// does not load without it. scripts/test-windows puts this into the prefix.
#include <windows.h>

#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        const ULONG chunk = size < 0x40000000 ? (ULONG)size : 0x40000000;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return FALSE;
        }
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
