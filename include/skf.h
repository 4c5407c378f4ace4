/*
 * skf.h - the public interface of YentSKF.dll.
 *
 * The SKF cryptographic application interface of GM/T 0016 for the Kurv
 * family of USB tokens. For C11 or C++11 and later (the structure sizes are
 * checked with static assertions). Every function returns
 * SAR_OK (0) on success and otherwise a SAR_* code (or, for a condition the
 * library does not name, the bare Windows or library number, or 0xAA000000
 * with the low 16 bits of an internal code).
 *
 * Where an output buffer comes with a length pointer, a NULL buffer asks
 * for the size: the call succeeds and writes the size needed. A buffer that
 * is too small gives SAR_BUFFER_TOO_SMALL with the size needed in the
 * length argument. The lines below name the functions that take no size
 * query (SKF_Transmit, SKF_ExtRSAPubKeyOperation).
 */
#ifndef YENT_SKF_H
#define YENT_SKF_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef YENTSKF_BUILDING_DLL
#define SKF_API __declspec(dllexport)
#else
#define SKF_API __declspec(dllimport)
#endif
#define SKF_CALL __stdcall

#ifdef __cplusplus
#define SKF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SKF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Types ------------------------------------------------------------- */

typedef signed char INT8;
typedef signed short INT16;
typedef signed int INT32;
typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef UINT32 FLAGS;

typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

/* ---- Sizes ------------------------------------------------------------- */

#define MAX_IV_LEN 32
#define MAX_FILE_NAME_SIZE 32
#define MAX_FILE_CONTAINER_NAME_SIZE 64
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

/* ---- Device states, PIN types, access rights ---------------------------- */

#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

#define ADMIN_TYPE 0
#define USER_TYPE 1

#define SECURE_NEVER_ACCOUNT 0x00000000
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/*
 * Passed as the user PIN of SKF_VerifyPIN, this reserved value asks the
 * library to show its own PIN dialog and verify what the user types there.
 * Ten bytes: two control bytes and eight digits; the terminator is not part
 * of it. One PIN dialog is open at a time: a request from another thread
 * waits for it to end; a request from the thread whose dialog is open (from a
 * timer or message that the dialog's loop dispatched) is refused at once with
 * 0x000000AA (ERROR_BUSY) and shows nothing.
 *
 * A call from a timer or message of the thread that waits in a button token's
 * confirmation window, that would take that token's lock (on any connection
 * to it, SKF_LockDev included), is refused the same way, without a command;
 * SKF_UnlockDev from there releases nothing, so the lock stays with the call
 * that waits in the window. Calls that take no lock, and calls on another
 * token, work as before. A window that ends without the touch ends the
 * token's wait.
 */
#define PIN_DIALOG_MARKER \
    "\x1b\x1d"            \
    "70165309"
#define PIN_DIALOG_MARKER_LEN 10
/*
 * PIN_DIALOG_MARKER is a marker only with USER_TYPE: with ADMIN_TYPE its ten
 * bytes are verified as a PIN, and cost a try like any wrong PIN.
 */

/* ---- Algorithm identifiers (GM/T 0006) ----------------------------------- */

#define SGD_SM1_ECB 0x00000101
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_SMS4_CFB 0x00000404
#define SGD_SMS4_OFB 0x00000408
#define SGD_SMS4_MAC 0x00000410

#define SGD_RSA 0x00010000
#define SGD_SM2 0x00020100
#define SGD_SM2_1 0x00020200
#define SGD_SM2_2 0x00020400
#define SGD_SM2_3 0x00020800

#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* ---- Result codes ---------------------------------------------------------- */

#define SAR_OK 0x00000000
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* ---- Data blocks (GM/T 0016 layouts, byte-packed) ------------------------- */

#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

SKF_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION is 2 bytes");
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
SKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB is 1164 bytes");
SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
SKF_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB is 165 bytes");
SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
SKF_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB is 373 bytes");
SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");

/* ---- Device management ---------------------------------------------------- */

/* Waits in the calling thread until a token arrives (event 1) or leaves (2), or the wait is cancelled (0);
   the token's name comes in upper case, and a NULL szDevName asks for its size. A wait started on
   another thread ends this one as a cancel does. */
SKF_API ULONG SKF_CALL SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
/* Ends a pending SKF_WaitForDevEvent of another thread; 0x00000022 when no wait was started since
   the library was loaded or the last cancel. */
SKF_API ULONG SKF_CALL SKF_CancelWaitForDevEvent(void);
/* Lists the present tokens as NUL-separated names closed by one more NUL; bPresent is not used.
   With no token present: SAR_OK and size 0, and nothing is written. */
SKF_API ULONG SKF_CALL SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
/* Opens and authenticates the named token and hands out a device handle. */
SKF_API ULONG SKF_CALL SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
/* Closes a device handle; handles made through it may only be closed afterwards. */
SKF_API ULONG SKF_CALL SKF_DisConnectDev(DEVHANDLE hDev);
/* Reports whether a token whose name begins with szDevName is present. */
SKF_API ULONG SKF_CALL SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
/* Sets the token's label (at most 32 characters). */
SKF_API ULONG SKF_CALL SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
/* Reads the token's device information. */
SKF_API ULONG SKF_CALL SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
/* Takes the token's machine-wide lock for the calling thread (waits up to 60 s; ulTimeOut is not used). */
SKF_API ULONG SKF_CALL SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
/* Gives back one SKF_LockDev of the calling thread. */
SKF_API ULONG SKF_CALL SKF_UnlockDev(DEVHANDLE hDev);
/* Sends a raw command frame to the token and returns its raw reply frame; pbData is required
   (no size query). */
SKF_API ULONG SKF_CALL SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                                    ULONG* pulDataLen);

/* ---- Access control ------------------------------------------------------- */

/* Not supported: checks its arguments and answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
/* Not supported: checks its arguments and answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
/* Changes a PIN (the new one 6 to 16 characters); the token may ask for a touch of its button. */
SKF_API ULONG SKF_CALL SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                     LPSTR szNewPin, ULONG* pulRetryCount);
/* Reads a PIN's maximum and remaining tries and whether it is still the default PIN. */
SKF_API ULONG SKF_CALL SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                      ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
/* Verifies a PIN; PIN_DIALOG_MARKER as the user PIN shows the library's PIN dialog. */
SKF_API ULONG SKF_CALL SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                     ULONG* pulRetryCount);
/* Not supported: checks its arguments and answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                      ULONG* pulRetryCount);
/* Drops the PIN authorisation on the token and in the library. */
SKF_API ULONG SKF_CALL SKF_ClearSecureState(HAPPLICATION hApplication);

/* ---- Applications ----------------------------------------------------------- */

/* Not supported (the token has one fixed application): answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                             DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                             DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                             HAPPLICATION* phApplication);
/* Lists the token's application names. */
SKF_API ULONG SKF_CALL SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
/* Opens the token's application and hands out an application handle. */
SKF_API ULONG SKF_CALL SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
/* Releases an application handle. */
SKF_API ULONG SKF_CALL SKF_CloseApplication(HAPPLICATION hApplication);

/* ---- Files ------------------------------------------------------------------ */

/* Creates a data object of the given size and rights (name at most 32 characters). */
SKF_API ULONG SKF_CALL SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                      ULONG ulReadRights, ULONG ulWriteRights);
/* Deletes a data object and all its parts. */
SKF_API ULONG SKF_CALL SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
/* Lists the data objects' names. */
SKF_API ULONG SKF_CALL SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
/* Reads a data object's name, size and rights. */
SKF_API ULONG SKF_CALL SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
/* Reads a data object whole from its start; ulOffset and ulSize are not used. */
SKF_API ULONG SKF_CALL SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                    BYTE* pbOutData, ULONG* pulOutLen);
/* Writes a data object whole; ulOffset must be 0. */
SKF_API ULONG SKF_CALL SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                     BYTE* pbInData, ULONG ulSize);

/* ---- Containers ------------------------------------------------------------- */

/* Creates a key container (name at most 40 characters) and hands out its handle. */
SKF_API ULONG SKF_CALL SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           HCONTAINER* phContainer);
/* Deletes a key container with its keys and certificates. */
SKF_API ULONG SKF_CALL SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
/* Opens a key container by name. */
SKF_API ULONG SKF_CALL SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                         HCONTAINER* phContainer);
/* Releases a container handle. */
SKF_API ULONG SKF_CALL SKF_CloseContainer(HCONTAINER hContainer);
/* Lists the container names. */
SKF_API ULONG SKF_CALL SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
/* Reports the container's type: 1 RSA, 2 SM2; a container without keys gives SAR_KEYINFOTYPEERR
   and type 0. */
SKF_API ULONG SKF_CALL SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
/* Stores a DER certificate for the signature (TRUE) or exchange (FALSE) key. Its header must carry a
   two-byte length (30 82 LL LL) and ulCertLen must be LL LL + 4, at most 2560; else SAR_FILEERR.
   Only the length is checked here; the 0x30 is checked when the certificate is read back. */
SKF_API ULONG SKF_CALL SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                             ULONG ulCertLen);
/* Reads the certificate of the signature (TRUE) or exchange (FALSE) key; one that does not begin
   with 0x30 gives SAR_FILEERR. */
SKF_API ULONG SKF_CALL SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                             ULONG* pulCertLen);

/* ---- Cryptographic services -------------------------------------------------- */

/* Fills the buffer with random bytes from the token. */
SKF_API ULONG SKF_CALL SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
/* Generates an RSA signature key pair (1024 or 2048 bits) in the container. */
SKF_API ULONG SKF_CALL SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
/* Imports an exchange key pair enciphered under a session key wrapped by the signature key; a
   32-byte wrapped length takes an SM2 pair as an ENVELOPEDKEYBLOB. */
SKF_API ULONG SKF_CALL SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                            ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                                            ULONG ulEncryptedDataLen);
/* Signs data (or a digest) with the container's RSA signature key. */
SKF_API ULONG SKF_CALL SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                       BYTE* pbSignature, ULONG* pulSignLen);
/* Verifies a PKCS#1 v1.5 signature with the given public key, on the host. */
SKF_API ULONG SKF_CALL SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                                     ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                               RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                               HANDLE* phSessionKey);
/* Runs the raw RSA public-key operation with the given key, on the host; pbOutput is required (no size
   query) and receives as many bytes as the modulus has. */
SKF_API ULONG SKF_CALL SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                 BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                 ULONG* pulOutputLen);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                                 BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                 ULONG* pulOutputLen);
/* Generates an SM2 signature key pair in the container (ulAlgId SGD_SM2 or SGD_SM2_1). */
SKF_API ULONG SKF_CALL SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
/* Imports an SM2 exchange key pair from an enveloped key blob. */
SKF_API ULONG SKF_CALL SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
/* Signs a 32-byte digest with the container's SM2 signature key. */
SKF_API ULONG SKF_CALL SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                       PECCSIGNATUREBLOB pSignature);
/* Verifies an SM2 signature of a 32-byte digest with the given public key, on the host. */
SKF_API ULONG SKF_CALL SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                     ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                               ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                               HANDLE* phSessionKey);
/* Encrypts with the given SM2 public key, on the host; the blob must have room for ulPlainTextLen
   bytes of Cipher. */
SKF_API ULONG SKF_CALL SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                         ULONG ulPlainTextLen, PECCCIPHERBLOB pCipherText);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                         PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                         ULONG* pulPlainTextLen);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                                      ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* Verifies an SM2 signature with the given public key, on the host (the same as SKF_ECCVerify). */
SKF_API ULONG SKF_CALL SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                        ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                        ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                        ULONG ulIDLen, HANDLE* phAgreementHandle);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                              ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                              ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                              BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID,
                                                              ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
/* Not supported: answers SAR_NOTSUPPORTYETERR. */
SKF_API ULONG SKF_CALL SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                              HANDLE* phKeyHandle);
/* Exports the public key of the signature (TRUE) or exchange (FALSE) key as a blob. */
SKF_API ULONG SKF_CALL SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                           ULONG* pulBlobLen);
/* Unwraps a session key with the container's exchange key and hands out a key handle. */
SKF_API ULONG SKF_CALL SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                            ULONG ulWrapedLen, HANDLE* phKey);
/* Makes a key handle from a plain 16-byte key (SM1 or SMS4 in ECB, CBC or MAC mode). */
SKF_API ULONG SKF_CALL SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
/* Starts an encryption on a key handle. */
SKF_API ULONG SKF_CALL SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
/* Encrypts one block of data in one call; pbEncryptedData may overlap pbData in any way. */
SKF_API ULONG SKF_CALL SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                   ULONG* pulEncryptedLen);
/* Encrypts the next part of a stream. pbEncryptedData may be pbData itself (in place), or lie before
   it or after its end; one that begins inside pbData, after its first byte, gives
   SAR_INVALIDPARAMERR. */
SKF_API ULONG SKF_CALL SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                         ULONG* pulEncryptedLen);
/* Ends an encryption stream; with padding the last block (16 bytes) comes out here. */
SKF_API ULONG SKF_CALL SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
/* Starts a decryption on a key handle. */
SKF_API ULONG SKF_CALL SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
/* Decrypts one block of data in one call; pbData may overlap pbEncryptedData in any way. */
SKF_API ULONG SKF_CALL SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                   ULONG* pulDataLen);
/* Decrypts the next part of a stream. pbData may be pbEncryptedData itself (in place), or lie before
   it or after its end; one that begins inside pbEncryptedData, after its first byte, gives
   SAR_INVALIDPARAMERR. */
SKF_API ULONG SKF_CALL SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                         BYTE* pbData, ULONG* pulDataLen);
/* Ends a decryption stream; the room asked for is the block held back (16 bytes). */
SKF_API ULONG SKF_CALL SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
/* Makes a hash handle (SGD_SM3, SGD_SHA1, SGD_SHA256); SM3 with a public key hashes Z first, for the
   default identity "1234567812345678" only. */
SKF_API ULONG SKF_CALL SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                      unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash);
/* Hashes data in one call. */
SKF_API ULONG SKF_CALL SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                  ULONG* pulHashLen);
/* Hashes the next part of a message. */
SKF_API ULONG SKF_CALL SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
/* Ends a hash and hands out the digest; with a NULL pHashData it ends the hash and gives only the length. */
SKF_API ULONG SKF_CALL SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
/* Makes a MAC handle from a key handle. */
SKF_API ULONG SKF_CALL SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
/* Computes the MAC of one block of data in one call. */
SKF_API ULONG SKF_CALL SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
/* Feeds the next part of the MAC data. */
SKF_API ULONG SKF_CALL SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
/* Ends a MAC and hands it out. */
SKF_API ULONG SKF_CALL SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
/* Releases a key, MAC or hash handle. */
SKF_API ULONG SKF_CALL SKF_CloseHandle(HANDLE hHandle);

#ifdef __cplusplus
}
#endif

#endif /* YENT_SKF_H */
