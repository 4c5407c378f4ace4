// The session-key, cipher, hash and MAC exports, and the close of a key, MAC or hash handle.
// Ciphers and MACs run on the token under its lock; hashes run on the host without one.
#include <windows.h>

#include <cstdint>

#include "YentSKF/Exports.h"

using namespace yent::exports;

// The one body of the cipher exports of both directions, expanded inside each export so that its
// lines carry that export's name and the names of its own arguments. pbIn is the input that must
// be there (none for the final calls), pulOutLen the output length.
#define SKF_CIPHER_EXPORT(exportName, hKey, pbIn, pulOutLen, step, operation) \
    yent::ExportFrame(exportName, [&]() -> HRESULT {                          \
        SAR_REQUIRE(pbIn);                                                    \
        SAR_REQUIRE(pulOutLen);                                               \
        SKF_CHECK_KEY_HANDLE(hKey, key);                                      \
        return SKF_LOCKED(LockOf(*key), step, key->operation);                \
    })

// The final calls of both directions end in the same EncFinal, which is not told the direction, so
// the key object must still hold it from the init call. pbOut is passed on without a null check;
// only the length pointer is required.
#define SKF_CIPHER_FINAL_EXPORT(exportName, hKey, pbOut, pulOutLen, step)       \
    yent::ExportFrame(exportName, [&]() -> HRESULT {                            \
        SAR_REQUIRE(pulOutLen);                                                 \
        SKF_CHECK_KEY_HANDLE(hKey, key);                                        \
        return SKF_LOCKED(LockOf(*key), step, key->EncFinal(pbOut, pulOutLen)); \
    })

// SKF_EncryptInit and SKF_DecryptInit: the key object gets the export's own copy of the
// parameter block the caller passed by value.
#define SKF_CIPHER_INIT_EXPORT(exportName, hKey, param, bEncrypt, step)       \
    yent::ExportFrame(exportName, [&]() -> HRESULT {                          \
        SKF_CHECK_KEY_HANDLE(hKey, key);                                      \
        BLOCKCIPHERPARAM copy = param;                                        \
        return SKF_LOCKED(LockOf(*key), step, key->EncInit(&copy, bEncrypt)); \
    })

namespace {

// These two values are the only place where the exports tell the key object its direction. The
// one-shot, update and final calls of encryption and decryption run the same key methods and
// differ only in their trace names.
constexpr BOOL kEncrypt = 1;
constexpr BOOL kDecrypt = 0;

// The hash object counts in 32 bits; the interface's lengths are ULONG.
HRESULT WithLength(ULONG* pulLength, auto&& call)
{
    // The caller's value goes in as well as out, so it must be set before the call: with 64 going
    // in and a hash object that writes 32, the caller ends up with 32. The local is needed because
    // ULONG and uint32_t are distinct types on Windows, though both have 32 bits, and a pointer to
    // one does not convert to a pointer to the other.
    uint32_t length = *pulLength;
    const HRESULT result = call(&length);
    *pulLength = length;
    // The result is returned only after the length is written back, so a failing call also passes
    // on whatever length the hash object left.
    return result;
}

}  // namespace

extern "C" {

ULONG SKF_CALL SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)
{
    return yent::ExportFrame(L"SKF_SetSymmKey", [&]() -> HRESULT {
        // The key comes without a length, so the caller must supply as many bytes as the algorithm
        // in ulAlgID takes.
        SAR_REQUIRE(pbKey);
        SAR_REQUIRE(phKey);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "SetSymmKey", AsDevice(device)->SetSymmKey(pbKey, ulAlgID, phKey));
    });
}

// Must come before SKF_Encrypt, SKF_EncryptUpdate and SKF_EncryptFinal on this key, because it
// sets the parameters and the direction that they rely on.
ULONG SKF_CALL SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    return SKF_CIPHER_INIT_EXPORT(L"SKF_EncryptInit", hKey, EncryptParam, kEncrypt, "EncryptInit");
}

ULONG SKF_CALL SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                           ULONG* pulEncryptedLen)
{
    // The last macro argument is pasted behind the key pointer that the handle check declares, so
    // this becomes key->Encrypt(pbData, ...) and runs under the key's lock. The output buffer has
    // no null check, unlike the input and the output length.
    return SKF_CIPHER_EXPORT(L"SKF_Encrypt", hKey, pbData, pulEncryptedLen, "Encrypt",
                             Encrypt(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
}

ULONG SKF_CALL SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                 ULONG* pulEncryptedLen)
{
    return SKF_CIPHER_EXPORT(L"SKF_EncryptUpdate", hKey, pbData, pulEncryptedLen, "EncryptUpdate",
                             EncUpdate(pbData, ulDataLen, pbEncryptedData, pulEncryptedLen));
}

ULONG SKF_CALL SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)
{
    return SKF_CIPHER_FINAL_EXPORT(L"SKF_EncryptFinal", hKey, pbEncryptedData, pulEncryptedDataLen,
                                   "EncryptFinal");
}

// Sets the key up through the same EncInit as encryption, but with kDecrypt. Without this call the
// decrypt exports would have nothing to tell them apart from the encrypt ones.
ULONG SKF_CALL SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    return SKF_CIPHER_INIT_EXPORT(L"SKF_DecryptInit", hKey, DecryptParam, kDecrypt, "DecryptInit");
}

ULONG SKF_CALL SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                           ULONG* pulDataLen)
{
    // Encrypt is intended here: the method works in the direction given at init, so after
    // SKF_DecryptInit it turns the encrypted input into plain data.
    return SKF_CIPHER_EXPORT(L"SKF_Decrypt", hKey, pbEncryptedData, pulDataLen, "Decrypt",
                             Encrypt(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
}

ULONG SKF_CALL SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                 ULONG* pulDataLen)
{
    // As in SKF_Decrypt, EncUpdate follows the direction stored at init.
    return SKF_CIPHER_EXPORT(L"SKF_DecryptUpdate", hKey, pbEncryptedData, pulDataLen, "DecryptUpdate",
                             EncUpdate(pbEncryptedData, ulEncryptedLen, pbData, pulDataLen));
}

ULONG SKF_CALL SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)
{
    return SKF_CIPHER_FINAL_EXPORT(L"SKF_DecryptFinal", hKey, pbDecryptedData, pulDecryptedDataLen,
                                   "DecryptFinal");
}

// Unlike the later hash calls, this one takes the device's lock, since the device object creates
// the hash. pPubKey and pucID are passed on without a null check; only phHash is required. The
// handle it yields is released with SKF_CloseHandle.
ULONG SKF_CALL SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                              ULONG ulIDLen, HANDLE* phHash)
{
    return yent::ExportFrame(L"SKF_DigestInit", [&]() -> HRESULT {
        SAR_REQUIRE(phHash);
        SKF_CHECK_HANDLE(hDev, "CHECK_DEV_PCTX");
        CDeviceObject* device = DeviceOf(hDev);
        return SKF_LOCKED(LockOf(*device), "DigestInit",
                          AsDevice(device)->DigestInit(ulAlgID, pPubKey, pucID, ulIDLen, phHash));
    });
}

ULONG SKF_CALL SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)
{
    return yent::ExportFrame(L"SKF_Digest", [&]() -> HRESULT {
        SAR_REQUIRE(pbData);
        SAR_REQUIRE(pulHashLen);
        SKF_CHECK_HASH_HANDLE(hHash, hash);
        // The wrapper lends the hash object a 32-bit length and copies it back afterwards. Note
        // the argument order: the hash object takes the length pointer first, then the input, then
        // the output.
        SAR_STEP("Digest", WithLength(pulHashLen, [&](uint32_t* length) {
                     return hash->Digest(length, pbData, ulDataLen, pbHashData);
                 }));
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen)
{
    return yent::ExportFrame(L"SKF_DigestUpdate", [&]() -> HRESULT {
        SAR_REQUIRE(pbData);
        SKF_CHECK_HASH_HANDLE(hHash, hash);
        // The hash object takes the length before the data, the reverse of this export's own
        // parameters.
        SAR_STEP("DigestUpdate", hash->Update(ulDataLen, pbData));
        return SAR_OK;
    });
}

ULONG SKF_CALL SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)
{
    return yent::ExportFrame(L"SKF_DigestFinal", [&]() -> HRESULT {
        SAR_REQUIRE(pulHashLen);
        SKF_CHECK_HASH_HANDLE(hHash, hash);
        // pHashData is passed on even when null, while the length is read and written back in each
        // case, which is why pulHashLen is checked first.
        SAR_STEP("DigestFinal",
                 WithLength(pulHashLen, [&](uint32_t* length) { return hash->Final(length, pHashData); }));
        return SAR_OK;
    });
}

// The parameter block arrives by pointer here, not by value as in the cipher inits, and goes to
// the key object without a copy. The MAC gets a handle of its own in phMac, to be closed
// separately from hKey.
ULONG SKF_CALL SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac)
{
    return yent::ExportFrame(L"SKF_MacInit", [&]() -> HRESULT {
        SAR_REQUIRE(pMacParam);
        SAR_REQUIRE(phMac);
        SKF_CHECK_KEY_HANDLE(hKey, key);
        return SKF_LOCKED(LockOf(*key), "MacInit", key->MacInit(pMacParam, phMac));
    });
}

ULONG SKF_CALL SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen)
{
    return yent::ExportFrame(L"SKF_Mac", [&]() -> HRESULT {
        SAR_REQUIRE(pbData);
        SAR_REQUIRE(pulMacLen);
        // A MAC handle goes through the same check as a cipher key, so the MAC object must be of
        // the type which that check yields.
        SKF_CHECK_KEY_HANDLE(hMac, mac);
        return SKF_LOCKED(LockOf(*mac), "Mac", mac->Mac(pbData, ulDataLen, pbMacData, pulMacLen));
    });
}

ULONG SKF_CALL SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen)
{
    return yent::ExportFrame(L"SKF_MacUpdate", [&]() -> HRESULT {
        // Required even when ulDataLen is 0, so an empty update still needs a non-null pointer.
        SAR_REQUIRE(pbData);
        SKF_CHECK_KEY_HANDLE(hMac, mac);
        return SKF_LOCKED(LockOf(*mac), "MacUpdate", mac->MacUpdate(pbData, ulDataLen));
    });
}

ULONG SKF_CALL SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen)
{
    return yent::ExportFrame(L"SKF_MacFinal", [&]() -> HRESULT {
        // Only the length pointer is required; a null pbMacData reaches the MAC object.
        SAR_REQUIRE(pulMacDataLen);
        SKF_CHECK_KEY_HANDLE(hMac, mac);
        return SKF_LOCKED(LockOf(*mac), "MacFinal", mac->MacFinal(pbMacData, pulMacDataLen));
    });
}

// Meant for key, MAC and hash handles only; a device handle is closed by SKF_DisConnectDev. The
// cast from HANDLE adjusts nothing, so the handle must hold the address of the object's
// CHandleObject part. After this call the handle is dead and must not be used or closed again.
ULONG SKF_CALL SKF_CloseHandle(HANDLE hHandle)
{
    return yent::ExportFrame(L"SKF_CloseHandle", [&]() -> HRESULT {
        // Key, MAC and hash objects share one base whose destructor releases each kind whole.
        delete static_cast<CHandleObject*>(hHandle);
        // A null handle also ends here with success, since deleting a null pointer does nothing.
        return SAR_OK;
    });
}

}  // extern "C"
