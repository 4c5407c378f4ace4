#include "YentPKCS11/PasswordEdit.h"

#include <array>

#include "common/Steps.h"
#include "softcrypto/SoftCrypto.h"

std::atomic<HHOOK> CPasswordEdit::s_hook{nullptr};
std::atomic<CPasswordEdit*> CPasswordEdit::s_active{nullptr};

namespace {

constexpr uint8_t kMaskValues = 254;  // a mask byte is 1 to 254: never 0, never 255
constexpr SHORT kKeyDownBit = static_cast<SHORT>(0x8000);
constexpr SHORT kToggledBit = 0x0001;
constexpr char kLowerCaseBit = 0x20;

// Keys that reach the dialog as they are: focus moves, Enter, the modifiers.
bool IsPassOnKey(DWORD vk)
{
    switch (vk) {
        case VK_TAB:
        case VK_RETURN:
        case VK_SHIFT:
        case VK_CAPITAL:
        case VK_LWIN:
        case VK_RWIN:
            return true;
        default:
            return vk >= VK_LSHIFT && vk <= VK_RMENU;
    }
}

// Digits, letters, keypad digits and the punctuation keys.
bool IsCharacterKey(DWORD vk)
{
    return (vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z') || (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) ||
           (vk >= VK_OEM_1 && vk <= VK_OEM_3) || (vk >= VK_OEM_4 && vk <= VK_OEM_8);
}

// The modifier keys as the hook has seen them. The hook runs before the dialog's thread has read
// the earlier key messages, so that thread's key state can lag behind the keys; the state is
// therefore taken from the thread once, when the field gets the focus (all older keys have been
// read by then), and from then on followed key by key in the hook itself.
struct ModifierState {
    bool leftShift = false;
    bool rightShift = false;
    bool leftControl = false;
    bool rightControl = false;
    bool capsLockDown = false;
    bool capsLockOn = false;

    void TakeFromThread()
    {
        leftShift = (GetKeyState(VK_LSHIFT) & kKeyDownBit) != 0 || (GetKeyState(VK_SHIFT) & kKeyDownBit) != 0;
        rightShift = (GetKeyState(VK_RSHIFT) & kKeyDownBit) != 0;
        leftControl =
            (GetKeyState(VK_LCONTROL) & kKeyDownBit) != 0 || (GetKeyState(VK_CONTROL) & kKeyDownBit) != 0;
        rightControl = (GetKeyState(VK_RCONTROL) & kKeyDownBit) != 0;
        capsLockDown = (GetKeyState(VK_CAPITAL) & kKeyDownBit) != 0;
        capsLockOn = (GetKeyState(VK_CAPITAL) & kToggledBit) != 0;
    }

    void Follow(DWORD vk, bool down)
    {
        switch (vk) {
            case VK_SHIFT:
            case VK_LSHIFT:
                leftShift = down;
                break;
            case VK_RSHIFT:
                rightShift = down;
                break;
            case VK_CONTROL:
            case VK_LCONTROL:
                leftControl = down;
                break;
            case VK_RCONTROL:
                rightControl = down;
                break;
            case VK_CAPITAL:
                // Caps Lock changes when it goes down, not on the repeats of a held key.
                if (down && !capsLockDown) capsLockOn = !capsLockOn;
                capsLockDown = down;
                break;
            default:
                break;
        }
    }

    bool Shift() const { return leftShift || rightShift; }
    bool Control() const { return leftControl || rightControl; }
};

// Only the thread that runs the focused field touches it (the hook runs on that thread).
ModifierState g_modifiers;

// The US layout's symbols on the shifted keys, whatever layout is active.
struct ShiftedSymbol {
    char plain;
    char shifted;
};
constexpr std::array<ShiftedSymbol, 21> kShiftedSymbols = {{
    {'\'', '"'}, {',', '<'}, {'-', '_'}, {'.', '>'}, {'/', '?'},  {'0', ')'}, {'1', '!'},
    {'2', '@'},  {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'},  {'7', '&'}, {'8', '*'},
    {'9', '('},  {';', ':'}, {'=', '+'}, {'[', '{'}, {'\\', '|'}, {']', '}'}, {'`', '~'},
}};

}  // namespace

CPasswordEdit::CPasswordEdit() { Initialize(); }

CPasswordEdit::~CPasswordEdit()
{
    TraceHelper scope(L"CPasswordEdit::~CPasswordEdit");
    if (Window()) KillTimer(Window(), kRehookTimer);
    // The hook serves the active field only: a field that is not the active one leaves it to that.
    CPasswordEdit* self = this;
    if (s_active.compare_exchange_strong(self, nullptr)) RemoveHook();
    m_length = 0;
}

void CPasswordEdit::Initialize()
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"CPasswordEdit::Initialize");
    m_focused = false;
    m_length = 0;
    std::array<uint8_t, MAX_PIN_SIZE> random{};
    if (!m_masked.Resize(kBufferSize) || !m_mask.Resize(kBufferSize)) {
        KV_TRACE_FAILURE("SecretBuffer::Resize", "!Ready()", E_OUTOFMEMORY);
        m_masked.Clear();
        m_mask.Clear();
        return;
    }
    if (FAILED(GenRand(random.data(), static_cast<uint32_t>(random.size()), 1))) {
        // Without random numbers there is no mask: the field stays unusable.
        KV_TRACE_FAILURE("GenRand", "KV_ERR_OK != hResult", E_FAIL);
        m_mask.Clear();
        return;
    }
    for (size_t i = 0; i < MAX_PIN_SIZE; ++i)
        m_mask.data()[i] = static_cast<uint8_t>(random[i] % kMaskValues + 1);
    SecureWipe(random.data(), random.size());
}

bool CPasswordEdit::AttachToDialog(HWND dialog, int itemId)
{
    TraceHelper scope(L"CPasswordEdit::AttachToDialog");
    if (!Attach(dialog, itemId)) return false;
    SendMessageW(Window(), EM_LIMITTEXT, MAX_PIN_SIZE, 0);
    SendMessageW(Window(), EM_SETPASSWORDCHAR, L'*', 0);
    SetTimer(Window(), kRehookTimer, kRehookPeriodMs, nullptr);
    if (!Ready()) EnableWindow(Window(), FALSE);
    return true;
}

HRESULT CPasswordEdit::GetDecryptPassword(SecretBuffer& pin) const
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"CPasswordEdit::GetDecryptPassword");
    KV_FAIL_IF(!pin.Resize(m_length + 1), "SecretBuffer::Resize", E_OUTOFMEMORY);
    for (size_t i = 0; i < m_length; ++i) pin.data()[i] = m_masked.data()[i] ^ m_mask.data()[i];
    return KV_ERR_OK;
}

bool CPasswordEdit::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    switch (message) {
        case WM_SETFOCUS:
            OnSetFocusEditCtl();
            result = CallOriginal(message, wParam, lParam);
            return true;
        case WM_KILLFOCUS:
            OnKillFocusEditCtl();
            result = CallOriginal(message, wParam, lParam);
            return true;
        case WM_LBUTTONDOWN:
            OnLButtonDownEditCtl();
            result = 0;
            return true;
        case WM_LBUTTONUP:
            OnLButtonUpEditCtl();
            result = 0;
            return true;
        case WM_LBUTTONDBLCLK:
            OnLButtonDblClkEditCtl();
            result = 0;
            return true;
        case WM_CONTEXTMENU:
            OnContextMenuEditCtl();
            result = 0;
            return true;
        case WM_ERASEBKGND:
            result = 1;
            return true;
        case WM_TIMER:
            if (wParam != kRehookTimer) return false;
            OnTimer();
            result = 0;
            return true;
        default:
            return false;
    }
}

// The mouse only gives the focus: no caret placement, no selection.
void CPasswordEdit::OnLButtonDownEditCtl() { SetFocus(Window()); }

void CPasswordEdit::OnLButtonUpEditCtl() { SetFocus(Window()); }

// A double click selects nothing.
void CPasswordEdit::OnLButtonDblClkEditCtl() {}

// No menu, so no paste.
void CPasswordEdit::OnContextMenuEditCtl() {}

void CPasswordEdit::OnSetFocusEditCtl()
{
    const yent::trace::Operation operationScope;
    TraceHelper scope(L"CPasswordEdit::OnSetFocusEditCtl");
    m_focused = true;
    s_active.store(this);
    g_modifiers.TakeFromThread();
    Rehook();
}

void CPasswordEdit::OnKillFocusEditCtl()
{
    TraceHelper scope(L"CPasswordEdit::OnKillFocusEditCtl");
    m_focused = false;
    RemoveHook();
}

void CPasswordEdit::OnTimer()
{
    const yent::trace::Operation operationScope;
    if (m_focused) Rehook();
}

void CPasswordEdit::Rehook()
{
    if (!InstallHook()) {
        KV_TRACE_FAILURE("SetWindowsHookExW", "!hHook", LastErrorResult());
        EnableWindow(Window(), FALSE);
    }
}

bool CPasswordEdit::InstallHook()
{
    // The new hook goes in before the old one goes, so that no key slips through between them.
    const HHOOK hook =
        SetWindowsHookExW(WH_KEYBOARD_LL, &CPasswordEdit::LowLevelKeyboardProc, GetModuleHandleW(nullptr), 0);
    const HHOOK previous = s_hook.exchange(hook);
    if (previous) UnhookWindowsHookEx(previous);
    return hook != nullptr;
}

void CPasswordEdit::RemoveHook()
{
    const HHOOK hook = s_hook.exchange(nullptr);
    if (hook) UnhookWindowsHookEx(hook);
}

LRESULT CALLBACK CPasswordEdit::LowLevelKeyboardProc(int code, WPARAM message, LPARAM event)
{
    CPasswordEdit* field = s_active.load();
    if (code == HC_ACTION) {
        const auto& key = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(event);
        g_modifiers.Follow(key.vkCode, message == WM_KEYDOWN || message == WM_SYSKEYDOWN);
    }
    if (code == HC_ACTION && field && field->Window() && GetFocus() == field->Window() &&
        field->OnKey(message, *reinterpret_cast<const KBDLLHOOKSTRUCT*>(event))) {
        return 1;
    }
    return CallNextHookEx(nullptr, code, message, event);
}

bool CPasswordEdit::OnKey(WPARAM message, const KBDLLHOOKSTRUCT& key)
{
    const DWORD vk = key.vkCode;
    if (IsPassOnKey(vk)) return false;
    if (message != WM_KEYDOWN && message != WM_SYSKEYDOWN) return true;  // key-ups of the rest

    if (vk == VK_BACK) {
        RemoveLastCharacter();
        RefreshDisplay();
    } else if (IsCharacterKey(vk) && !g_modifiers.Control()) {
        StoreCharacter(GetCharFromKey(vk));
        RefreshDisplay();
    }
    return true;
}

void CPasswordEdit::StoreCharacter(char c)
{
    if (!Ready() || m_length >= MAX_PIN_SIZE) return;
    m_masked.data()[m_length] = static_cast<uint8_t>(c) ^ m_mask.data()[m_length];
    m_masked.data()[m_length + 1] = 0;
    ++m_length;
}

void CPasswordEdit::RemoveLastCharacter()
{
    if (m_length == 0) return;
    --m_length;
    m_masked.data()[m_length] = 0;
}

void CPasswordEdit::RefreshDisplay()
{
    std::array<wchar_t, kBufferSize> stars{};
    for (size_t i = 0; i < m_length; ++i) stars[i] = L'*';
    SetWindowTextW(Window(), stars.data());
    SendMessageW(Window(), EM_SETSEL, m_length, -1);
}

char CPasswordEdit::GetCharFromKey(UINT vk)
{
    const char c = static_cast<char>(MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR) & 0xFF);
    const bool shift = g_modifiers.Shift();
    const bool capsLock = g_modifiers.capsLockOn;
    const bool letter = c >= 'A' && c <= 'Z';
    if (shift) {
        for (const ShiftedSymbol& symbol : kShiftedSymbols) {
            if (symbol.plain == c) return symbol.shifted;
        }
        return capsLock ? static_cast<char>(c | kLowerCaseBit) : c;
    }
    return letter && !capsLock ? static_cast<char>(c | kLowerCaseBit) : c;
}
