// Test-only stand-in for bcryptprimitives.dll under Wine, which lacks it: the prebuilt libvips
// imports ProcessPrng from it (Windows 10 and later have it). Never shipped: Windows' own DLL
// is the one the programs use there.
#include <windows.h>

// RtlGenRandom, exported by advapi32 under this name.
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);

extern "C" __declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        const ULONG chunk = size > 0x10000000 ? 0x10000000UL : static_cast<ULONG>(size);
        if (!SystemFunction036(data, chunk)) {
            return FALSE;
        }
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
