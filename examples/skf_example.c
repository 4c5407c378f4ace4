/*
 * skf_example.c - a short caller of YentSKF.dll that knows nothing but skf.h.
 *
 * It finds the first token, connects to it, logs in, creates a key container, generates an SM2
 * key pair there, hashes a message with the signer's identity digest Z, has the token sign the
 * digest (a token with a touch button asks for a touch) and verifies the signature. It leaves
 * three files in the current directory, so that any SM2-capable tool can check the signature:
 *
 *   message.txt     the message that was signed
 *   public.pem      the public key (SubjectPublicKeyInfo, PEM)
 *   signature.der   the signature (SEQUENCE of r and s, DER)
 *
 * Usage: skf-example [USER-PIN]. Without a PIN the library shows its own PIN dialog.
 * Exit status 0 only when every step succeeded. The container is deleted again at the end.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "skf.h"

#define CONTAINER_NAME "YentSKF example"
#define SM2_ID "1234567812345678"
#define SM2_ID_LEN 16
#define SM2_FIELD_LEN 32
#define SM3_DIGEST_LEN 32

static const char kMessage[] = "Signed by a Kurv token through YentSKF.\n";

/* Prints one step and its result; returns whether it succeeded. */
static int Step(const char* what, ULONG result)
{
    if (result == SAR_OK) {
        printf("  ok    %s\n", what);
        return 1;
    }
    printf("  FAIL  %s: 0x%08lX\n", what, (unsigned long)result);
    return 0;
}

/* The last SM2_FIELD_LEN bytes of a 64-byte blob field hold the value. */
static const BYTE* FieldValue(const BYTE* field64) { return field64 + 64 - SM2_FIELD_LEN; }

static int SaveFile(const char* name, const void* data, size_t length)
{
    FILE* file = fopen(name, "wb");
    int written;
    if (file == NULL) return 0;
    written = fwrite(data, 1, length, file) == length;
    return fclose(file) == 0 && written;
}

/* A DER INTEGER of a 32-byte unsigned big-endian value; returns its length. */
static size_t DerInteger(const BYTE* value, BYTE* out)
{
    size_t skip = 0, length, n = 0;
    while (skip < SM2_FIELD_LEN - 1 && value[skip] == 0) ++skip;
    length = SM2_FIELD_LEN - skip;
    out[n++] = 0x02;
    if (value[skip] & 0x80) {
        out[n++] = (BYTE)(length + 1);
        out[n++] = 0x00;
    } else {
        out[n++] = (BYTE)length;
    }
    memcpy(out + n, value + skip, length);
    return n + length;
}

static int WriteSignature(const ECCSIGNATUREBLOB* signature)
{
    BYTE der[2 + 2 * (3 + SM2_FIELD_LEN)];
    size_t body = 0;
    body += DerInteger(FieldValue(signature->r), der + 2 + body);
    body += DerInteger(FieldValue(signature->s), der + 2 + body);
    der[0] = 0x30;
    der[1] = (BYTE)body;
    return SaveFile("signature.der", der, body + 2);
}

/* SubjectPublicKeyInfo of an SM2 key: id-ecPublicKey with the SM2 curve, then the point 04 X Y. */
static int WritePublicKey(const ECCPUBLICKEYBLOB* key)
{
    static const BYTE kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                   0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                   0xCF, 0x55, 0x01, 0x82, 0x2D, 0x03, 0x42, 0x00, 0x04};
    static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    BYTE der[sizeof kPrefix + 2 * SM2_FIELD_LEN];
    char pem[200];
    size_t i, n = 0;
    memcpy(der, kPrefix, sizeof kPrefix);
    memcpy(der + sizeof kPrefix, FieldValue(key->XCoordinate), SM2_FIELD_LEN);
    memcpy(der + sizeof kPrefix + SM2_FIELD_LEN, FieldValue(key->YCoordinate), SM2_FIELD_LEN);

    n += (size_t)sprintf(pem + n, "-----BEGIN PUBLIC KEY-----\n");
    for (i = 0; i < sizeof der; i += 3) {
        unsigned long group = (unsigned long)der[i] << 16;
        size_t left = sizeof der - i;
        if (left > 1) group |= (unsigned long)der[i + 1] << 8;
        if (left > 2) group |= der[i + 2];
        pem[n++] = kBase64[(group >> 18) & 63];
        pem[n++] = kBase64[(group >> 12) & 63];
        pem[n++] = left > 1 ? kBase64[(group >> 6) & 63] : '=';
        pem[n++] = left > 2 ? kBase64[group & 63] : '=';
        if ((i / 3 + 1) % 16 == 0) pem[n++] = '\n';
    }
    if (pem[n - 1] != '\n') pem[n++] = '\n';
    n += (size_t)sprintf(pem + n, "-----END PUBLIC KEY-----\n");
    return SaveFile("public.pem", pem, n);
}

/* The name of the first token in the list, or NULL. The caller frees it. */
static char* FirstToken(void)
{
    ULONG size = 0;
    char* names;
    if (!Step("list the tokens (size)", SKF_EnumDev(TRUE, NULL, &size))) return NULL;
    if (size == 0) {
        printf("  FAIL  no token is plugged in\n");
        return NULL;
    }
    names = (char*)malloc(size);
    if (names == NULL) return NULL;
    if (!Step("list the tokens", SKF_EnumDev(TRUE, names, &size)) || names[0] == '\0') {
        free(names);
        return NULL;
    }
    printf("        token: %s\n", names);
    return names;
}

/* Everything after the connection; returns whether every step held. */
static int SignWithToken(DEVHANDLE device, LPSTR pin)
{
    char appName[64];
    ULONG size = sizeof appName, retries = 0, digestLength = SM3_DIGEST_LEN;
    HAPPLICATION application = NULL;
    HCONTAINER container = NULL;
    HANDLE hash = NULL;
    ECCPUBLICKEYBLOB publicKey;
    ECCSIGNATUREBLOB signature;
    BYTE digest[SM3_DIGEST_LEN];
    int ok;

    memset(&publicKey, 0, sizeof publicKey);
    memset(&signature, 0, sizeof signature);
    ok = Step("find the application", SKF_EnumApplication(device, appName, &size)) &&
         Step("open the application", SKF_OpenApplication(device, appName, &application));
    if (ok) {
        ok = Step("log in with the user PIN", SKF_VerifyPIN(application, USER_TYPE, pin, &retries));
        if (!ok) printf("        tries left: %lu\n", (unsigned long)retries);
    }
    if (ok) {
        /* A container of that name left by an earlier run goes first. */
        SKF_DeleteContainer(application, CONTAINER_NAME);
        ok = Step("create the container \"" CONTAINER_NAME "\"",
                  SKF_CreateContainer(application, CONTAINER_NAME, &container)) &&
             Step("generate an SM2 key pair on the token",
                  SKF_GenECCKeyPair(container, SGD_SM2_1, &publicKey));
    }
    if (ok) {
        ok = Step("start SM3 with the signer's identity digest Z",
                  SKF_DigestInit(device, SGD_SM3, &publicKey, (unsigned char*)SM2_ID, SM2_ID_LEN, &hash)) &&
             Step("hash the message",
                  SKF_Digest(hash, (BYTE*)kMessage, (ULONG)strlen(kMessage), digest, &digestLength));
        if (hash != NULL) SKF_CloseHandle(hash);
    }
    if (ok) {
        printf("        signing: touch the token's button if it asks for it\n");
        ok =
            Step("sign the digest on the token",
                 SKF_ECCSignData(container, digest, digestLength, &signature)) &&
            Step("verify the signature", SKF_ECCVerify(device, &publicKey, digest, digestLength, &signature));
    }
    if (ok) {
        ok = SaveFile("message.txt", kMessage, strlen(kMessage)) && WritePublicKey(&publicKey) &&
             WriteSignature(&signature);
        printf(ok ? "  ok    wrote message.txt, public.pem and signature.der\n"
                  : "  FAIL  could not write the files\n");
    }
    if (container != NULL) {
        SKF_CloseContainer(container);
        ok = Step("delete the container again", SKF_DeleteContainer(application, CONTAINER_NAME)) && ok;
    }
    if (application != NULL) SKF_CloseApplication(application);
    return ok;
}

int main(int argc, char** argv)
{
    char dialogMarker[] = PIN_DIALOG_MARKER;
    LPSTR pin = argc > 1 ? argv[1] : dialogMarker;
    DEVHANDLE device = NULL;
    char* token;
    int ok;

    printf("YentSKF example: an SM2 signature by a token\n");
    token = FirstToken();
    if (token == NULL) return 1;
    ok = Step("connect to the token", SKF_ConnectDev(token, &device));
    free(token);
    if (!ok) return 1;
    ok = SignWithToken(device, pin);
    ok = Step("disconnect", SKF_DisConnectDev(device)) && ok;
    printf(ok ? "done: every step succeeded\n" : "stopped: a step failed\n");
    return ok ? 0 : 1;
}
