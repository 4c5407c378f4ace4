#include "ImportRedirector.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace yent::sim {
namespace {

// The system libraries whose export tables are pointed at the stand-ins while a DLL loads.
constexpr const wchar_t* kExportingLibraries[] = {L"kernel32.dll", L"advapi32.dll", L"hid.dll",
                                                  L"setupapi.dll", L"cfgmgr32.dll", L"msvcrt.dll"};
constexpr const wchar_t kRunTimeLibrary[] = L"msvcrt.dll";

// The run-time library's functions are redirected in its export table alone, and no other
// function is: its names (free, time, ...) would otherwise meet a stand-in of the platform's.
bool RedirectedIn(const Redirection& redirection, const wchar_t* library)
{
    const bool ofRunTime = _wcsicmp(redirection.module, kRunTimeLibrary) == 0;
    return ofRunTime == (_wcsicmp(library, kRunTimeLibrary) == 0);
}

constexpr size_t kHeaderPage = 0x1000;

// A bounded view of a PE image: either mapped by the loader (an RVA is an offset from the
// base) or the bytes of the file (an RVA is found through the section table).
class PeImage {
public:
    static std::optional<PeImage> Mapped(HMODULE module)
    {
        // The headers fill the image's first page; the whole image spans SizeOfImage bytes.
        const auto* base = reinterpret_cast<const uint8_t*>(module);
        PeImage image(std::span<const uint8_t>(base, kHeaderPage), true);
        const auto* nt = image.NtHeaders();
        if (!nt) return std::nullopt;
        image.m_bytes = std::span<const uint8_t>(base, nt->OptionalHeader.SizeOfImage);
        return image;
    }

    static std::optional<PeImage> File(std::span<const uint8_t> bytes)
    {
        PeImage image(bytes, false);
        if (!image.NtHeaders()) return std::nullopt;
        return image;
    }

    const IMAGE_NT_HEADERS32* NtHeaders() const
    {
        const auto* dos = At<IMAGE_DOS_HEADER>(0, true);
        if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0) return nullptr;
        const auto* nt = At<IMAGE_NT_HEADERS32>(static_cast<size_t>(dos->e_lfanew), true);
        if (!nt || nt->Signature != IMAGE_NT_SIGNATURE ||
            nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
            return nullptr;
        return nt;
    }

    IMAGE_DATA_DIRECTORY Directory(unsigned index) const
    {
        const auto* nt = NtHeaders();
        if (!nt || index >= nt->OptionalHeader.NumberOfRvaAndSizes) return {};
        return nt->OptionalHeader.DataDirectory[index];
    }

    // The object of type T at an RVA, or nullptr when it does not lie within the image.
    template <typename T>
    const T* AtRva(DWORD rva) const
    {
        return At<T>(rva, false);
    }

    const char* StringAtRva(DWORD rva) const
    {
        const auto offset = Offset(rva, false);
        if (!offset) return nullptr;
        const auto* begin = reinterpret_cast<const char*>(m_bytes.data() + *offset);
        const size_t room = m_bytes.size() - *offset;
        return memchr(begin, 0, room) ? begin : nullptr;
    }

    uint8_t* MappedAddress(DWORD rva) const { return const_cast<uint8_t*>(m_bytes.data()) + rva; }

private:
    PeImage(std::span<const uint8_t> bytes, bool mapped) : m_bytes(bytes), m_mapped(mapped) {}

    template <typename T>
    const T* At(size_t where, bool isFileOffset) const
    {
        const auto offset = Offset(where, isFileOffset);
        if (!offset || m_bytes.size() - *offset < sizeof(T)) return nullptr;
        return reinterpret_cast<const T*>(m_bytes.data() + *offset);
    }

    // Headers are found by file offset, which in a mapped image is the same as the RVA.
    std::optional<size_t> Offset(size_t where, bool isFileOffset) const
    {
        if (m_mapped || isFileOffset)
            return where < m_bytes.size() ? std::optional<size_t>(where) : std::nullopt;
        const auto* nt = NtHeaders();
        const size_t sectionsAt = reinterpret_cast<const uint8_t*>(IMAGE_FIRST_SECTION(nt)) - m_bytes.data();
        for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const auto* section =
                At<IMAGE_SECTION_HEADER>(sectionsAt + i * sizeof(IMAGE_SECTION_HEADER), true);
            if (!section) return std::nullopt;
            const DWORD size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
            if (where >= section->VirtualAddress && where - section->VirtualAddress < size) {
                const size_t offset = section->PointerToRawData + (where - section->VirtualAddress);
                return offset < m_bytes.size() ? std::optional<size_t>(offset) : std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::span<const uint8_t> m_bytes;
    bool m_mapped;
};

void WriteProtected(void* where, const void* value, size_t size)
{
    DWORD oldProtect = 0;
    if (!VirtualProtect(where, size, PAGE_READWRITE, &oldProtect)) return;
    memcpy(where, value, size);
    VirtualProtect(where, size, oldProtect, &oldProtect);
}

std::vector<uint8_t> ReadWholeFile(const wchar_t* path)
{
    HANDLE file = real::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::vector<uint8_t> bytes(GetFileSize(file, nullptr));
    DWORD read = 0;
    if (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) read = 0;
    bytes.resize(read);
    real::CloseHandle(file);
    return bytes;
}

std::vector<std::string> ImportedLibraryNames(const wchar_t* path)
{
    std::vector<std::string> names;
    const auto bytes = ReadWholeFile(path);
    const auto image = PeImage::File(bytes);
    if (!image) return names;
    const DWORD importsAt = image->Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress;
    for (DWORD at = importsAt; importsAt; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* descriptor = image->AtRva<IMAGE_IMPORT_DESCRIPTOR>(at);
        if (!descriptor || !descriptor->Name) break;
        if (const char* name = image->StringAtRva(descriptor->Name)) names.emplace_back(name);
    }
    return names;
}

// An export table entry pointed at a stand-in, put back when the load is over.
struct SavedExport {
    DWORD* slot;
    DWORD rva;
};

class ExportRedirection {
public:
    ExportRedirection(std::span<const Redirection> redirections)
    {
        for (const wchar_t* library : kExportingLibraries)
            if (HMODULE module = GetModuleHandleW(library)) Redirect(module, library, redirections);
    }
    ~ExportRedirection()
    {
        for (const auto& saved : m_saved) WriteProtected(saved.slot, &saved.rva, sizeof(saved.rva));
    }
    ExportRedirection(const ExportRedirection&) = delete;
    ExportRedirection& operator=(const ExportRedirection&) = delete;

private:
    void Redirect(HMODULE module, const wchar_t* library, std::span<const Redirection> redirections)
    {
        const auto image = PeImage::Mapped(module);
        if (!image) return;
        const auto* exports = image->AtRva<IMAGE_EXPORT_DIRECTORY>(
            image->Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
        if (!exports) return;
        for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
            const auto* nameRva = image->AtRva<DWORD>(exports->AddressOfNames + i * sizeof(DWORD));
            const auto* ordinal = image->AtRva<WORD>(exports->AddressOfNameOrdinals + i * sizeof(WORD));
            const char* name = nameRva ? image->StringAtRva(*nameRva) : nullptr;
            if (!name || !ordinal || *ordinal >= exports->NumberOfFunctions) continue;
            for (const auto& redirection : redirections) {
                if (strcmp(redirection.name, name) != 0 || !RedirectedIn(redirection, library)) continue;
                const DWORD slotRva = exports->AddressOfFunctions + *ordinal * sizeof(DWORD);
                auto* slot = reinterpret_cast<DWORD*>(image->MappedAddress(slotRva));
                m_saved.push_back({slot, *slot});
                // The loader adds the entry to the library's base; on a 32-bit system that sum
                // wraps, so any address can be reached from any base.
                const DWORD rva = static_cast<DWORD>(reinterpret_cast<uintptr_t>(redirection.standIn) -
                                                     reinterpret_cast<uintptr_t>(module));
                WriteProtected(slot, &rva, sizeof(rva));
            }
        }
    }

    std::vector<SavedExport> m_saved;
};

}  // namespace

ImportRedirector::ImportRedirector(std::span<const Redirection> redirections) : m_redirections(redirections)
{}

unsigned ImportRedirector::PatchImports(HMODULE module) const
{
    const auto image = PeImage::Mapped(module);
    if (!image) return 0;
    unsigned patched = 0;
    const DWORD importsAt = image->Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress;
    for (DWORD at = importsAt; importsAt; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* descriptor = image->AtRva<IMAGE_IMPORT_DESCRIPTOR>(at);
        if (!descriptor || !descriptor->Name) break;
        // Names come from the lookup table; without one only the resolved addresses can tell.
        const DWORD namesAt = descriptor->OriginalFirstThunk;
        for (DWORD i = 0;; ++i) {
            const DWORD slotRva = descriptor->FirstThunk + i * sizeof(IMAGE_THUNK_DATA32);
            const auto* slot = image->AtRva<IMAGE_THUNK_DATA32>(slotRva);
            if (!slot || !slot->u1.Function) break;
            const char* name = nullptr;
            if (namesAt) {
                const auto* lookup =
                    image->AtRva<IMAGE_THUNK_DATA32>(namesAt + i * sizeof(IMAGE_THUNK_DATA32));
                if (lookup && !(lookup->u1.Ordinal & IMAGE_ORDINAL_FLAG32))
                    name =
                        image->StringAtRva(lookup->u1.AddressOfData + offsetof(IMAGE_IMPORT_BY_NAME, Name));
            }
            for (const auto& redirection : m_redirections) {
                const bool byName = name && strcmp(name, redirection.name) == 0;
                const bool byAddress = redirection.real && *redirection.real &&
                                       slot->u1.Function == reinterpret_cast<uintptr_t>(*redirection.real);
                if (!byName && !byAddress) continue;
                const auto standIn = static_cast<DWORD>(reinterpret_cast<uintptr_t>(redirection.standIn));
                if (slot->u1.Function != standIn) {
                    WriteProtected(image->MappedAddress(slotRva), &standIn, sizeof(standIn));
                    ++patched;
                }
                break;
            }
        }
    }
    return patched;
}

HMODULE ImportRedirector::LoadRedirected(const wchar_t* path) const
{
    // The DLL's own imports are loaded first, so that while the export tables are redirected
    // the loader resolves the imports of this one DLL and of no other.
    std::vector<HMODULE> dependencies;
    for (const auto& name : ImportedLibraryNames(path))
        if (HMODULE dependency = LoadLibraryA(name.c_str())) dependencies.push_back(dependency);

    HMODULE module = nullptr;
    {
        ExportRedirection redirection(m_redirections);
        module = LoadLibraryW(path);
    }
    const DWORD loadError = GetLastError();
    if (module) PatchImports(module);
    for (HMODULE dependency : dependencies) real::FreeLibrary(dependency);
    SetLastError(loadError);
    return module;
}

}  // namespace yent::sim
