// The PIN field of the PIN dialog. While it has the focus a low-level keyboard hook takes every
// key before the edit control, other windows or earlier hooks see it: character keys are stored
// here, masked, and the control only ever shows one asterisk per stored character.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "YentPKCS11/SubclassedControl.h"
#include "common/SecretBuffer.h"

inline constexpr size_t MAX_PIN_SIZE = 16;
inline constexpr size_t MIN_PIN_SIZE = 6;

class CPasswordEdit : public CSubclassedControl {
public:
    CPasswordEdit();
    ~CPasswordEdit() override;

    // Takes over the dialog's edit item and applies the text limit, the password character and
    // the re-hook timer. A field without its buffers is disabled at once.
    bool AttachToDialog(HWND dialog, int itemId);

    // The stored characters in the clear, NUL-terminated, into pin (wiped when it goes).
    HRESULT GetDecryptPassword(SecretBuffer& pin) const;
    size_t Length() const { return m_length; }

    // The character a key gives with Shift and Caps Lock as the field's hook has last seen them.
    static char GetCharFromKey(UINT vk);
    // Whether the process holds the field's keyboard hook now.
    static bool HookInstalled() { return s_hook.load() != nullptr; }

protected:
    bool ProcessWindowMessage(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    static LRESULT CALLBACK LowLevelKeyboardProc(int code, WPARAM message, LPARAM event);
    static bool InstallHook();
    static void RemoveHook();

    void Initialize();
    void OnSetFocusEditCtl();
    void OnKillFocusEditCtl();
    void OnLButtonDownEditCtl();
    void OnLButtonUpEditCtl();
    void OnLButtonDblClkEditCtl();
    void OnContextMenuEditCtl();
    void OnTimer();
    // Installs the hook anew so that it is again the first the platform calls; a hook that
    // cannot be had disables the field.
    void Rehook();
    // What the hook does with one key event of the focused field: true to swallow it.
    bool OnKey(WPARAM message, const KBDLLHOOKSTRUCT& key);
    void StoreCharacter(char c);
    void RemoveLastCharacter();
    void RefreshDisplay();
    bool Ready() const { return m_masked.size() == kBufferSize && m_mask.size() == kBufferSize; }

    static constexpr size_t kBufferSize = MAX_PIN_SIZE + 1;
    static constexpr UINT_PTR kRehookTimer = 0;
    static constexpr UINT kRehookPeriodMs = 1;

    bool m_focused = false;
    SecretBuffer m_mask;    // bytes 0 to 15 in 1..254, byte 16 zero
    SecretBuffer m_masked;  // character i XOR mask byte i, a zero after the last
    size_t m_length = 0;

    static std::atomic<HHOOK> s_hook;
    static std::atomic<CPasswordEdit*> s_active;
};
