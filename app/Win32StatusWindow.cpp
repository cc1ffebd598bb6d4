#include "app/Win32StatusWindow.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace ns {
namespace {

constexpr int kClientWidth = 346;
constexpr int kClientHeight = 63;
constexpr int kFontPoints = 8;
constexpr const wchar_t* kClassName = L"TfmMain";
// The bsDialog frame: caption and close box, no resizing, no minimize or maximize.
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;
// Sent to the window to apply a cursor that another thread set.
constexpr UINT kApplyCursorMessage = WM_APP + 1;

std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string narrow(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
    return narrow;
}

int CALLBACK CollectFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM faces) {
    // Faces starting with '@' are the vertical-writing variants.
    if (font->lfFaceName[0] != L'@')
        reinterpret_cast<std::vector<std::wstring>*>(faces)->push_back(font->lfFaceName);
    return 1;
}

// Whether the face has a glyph for every character of a Hangul sample and of the ASCII
// the texts use.
bool DrawsHangul(HDC dc, const std::wstring& face) {
    LOGFONTW query{};
    query.lfHeight = -12;
    query.lfCharSet = HANGUL_CHARSET;
    face.copy(query.lfFaceName, LF_FACESIZE - 1);
    HFONT font = CreateFontIndirectW(&query);
    if (font == nullptr) return false;
    HGDIOBJ previous = SelectObject(dc, font);
    static constexpr wchar_t kSample[] = L"\uC5C5\uB370\uC774\uD2B8\uAC00\uD55C. ";
    constexpr int kLength = static_cast<int>(std::size(kSample) - 1);
    WORD glyphs[kLength];
    const bool complete =
        GetGlyphIndicesW(dc, kSample, kLength, glyphs, GGI_MARK_NONEXISTING_GLYPHS) ==
            static_cast<DWORD>(kLength) &&
        std::find(std::begin(glyphs), std::end(glyphs), 0xFFFF) == std::end(glyphs);
    SelectObject(dc, previous);
    DeleteObject(font);
    return complete;
}

// CreateFontW substitutes silently when a face is missing, possibly with one that draws
// boxes for Hangul; and a face that claims the Hangul character set may still lack the
// glyphs. So the choice is made among the faces that claim it, by their glyphs, the
// Windows ones first. Empty when none fits: the system then picks.
std::wstring PickHangulFace() {
    std::vector<std::wstring> faces;
    HDC screen = GetDC(nullptr);
    LOGFONTW query{};
    query.lfCharSet = HANGUL_CHARSET;
    EnumFontFamiliesExW(screen, &query, CollectFace, reinterpret_cast<LPARAM>(&faces), 0);
    const auto rank = [](const std::wstring& face) {
        return face == L"Malgun Gothic" ? 0 : face == L"Gulim" ? 1 : 2;
    };
    std::stable_sort(faces.begin(), faces.end(),
                     [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
    std::wstring picked;
    for (const std::wstring& face : faces) {
        if (DrawsHangul(screen, face)) {
            picked = face;
            break;
        }
    }
    ReleaseDC(nullptr, screen);
    return picked;
}

HFONT CreateLabelFont(const std::wstring& face) {
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(kFontPoints, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    LOGFONTW font{};
    font.lfHeight = height;
    font.lfWeight = FW_NORMAL;
    font.lfCharSet = HANGUL_CHARSET;
    font.lfQuality = DEFAULT_QUALITY;
    font.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    face.copy(font.lfFaceName, LF_FACESIZE - 1);
    return CreateFontIndirectW(&font);
}

}  // namespace

struct TWin32StatusWindowProc {
    static LRESULT CALLBACK Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self =
            reinterpret_cast<TWin32StatusWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr || self->window_ != window)
            return DefWindowProcW(window, message, wParam, lParam);
        return self->HandleMessage(message, wParam, lParam);
    }
};

namespace {

void RegisterWindowClass() {
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = TWin32StatusWindowProc::Handle;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = nullptr;  // WM_SETCURSOR picks it
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = kClassName;
        return RegisterClassExW(&windowClass) != 0;
    }();
    (void)registered;
}

}  // namespace

TWin32StatusWindow::TWin32StatusWindow(std::function<void()> onClose)
    : onClose_(std::move(onClose)) {
    RegisterWindowClass();
    const std::wstring face = PickHangulFace();
    font_ = CreateLabelFont(face);
    fontFace_ = Narrow(face);

    RECT frame{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    // Until CreateWindowExW returns and window_ is set, the default procedure answers.
    window_ = CreateWindowExW(kExStyle, kClassName, L"", kStyle, left, top, width, height, nullptr,
                              nullptr, GetModuleHandleW(nullptr), this);

    previousErrorHook_ =
        SetErrorMessageHook([this](const std::string& title, const std::string& text) {
            MessageBoxW(window_, Widen(text).c_str(), Widen(title).c_str(), MB_OK | MB_ICONERROR);
        });
    previousCursorHook_ = SetCursorHook([this](TCursor cursor) { SetCursor(cursor); });
}

TWin32StatusWindow::~TWin32StatusWindow() {
    SetCursorHook(std::move(previousCursorHook_));
    SetErrorMessageHook(std::move(previousErrorHook_));
    if (window_) DestroyWindow(window_);
    if (font_) DeleteObject(font_);
}

void TWin32StatusWindow::Show() {
    ShowWindow(window_, SW_SHOW);
    UpdateWindow(window_);
}

void TWin32StatusWindow::SetCaption(const std::string& caption) {
    SetWindowTextW(window_, Widen(caption).c_str());
}

void TWin32StatusWindow::SetStatusText(const std::string& text) {
    text_ = Widen(text);
    InvalidateRect(window_, nullptr, TRUE);
}

void TWin32StatusWindow::ProcessMessages() {
    UpdateWindow(window_);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // The quit belongs to the loop that runs the application: leave it there.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    GdiFlush();
}

void TWin32StatusWindow::ShowErrorBox(const std::string& caption, const std::string& text) {
    MessageBoxW(window_, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_ICONERROR);
}

void TWin32StatusWindow::SetCursor(TCursor cursor) {
    cursor_.store(cursor);
    // A cursor belongs to the thread of the window it is over: another thread's change is
    // applied by the window's own thread.
    if (GetWindowThreadProcessId(window_, nullptr) == GetCurrentThreadId()) {
        ApplyCursor();
    } else {
        PostMessageW(window_, kApplyCursorMessage, 0, 0);
    }
}

void TWin32StatusWindow::ApplyCursor() {
    POINT pointer;
    if (!GetCursorPos(&pointer) || WindowFromPoint(pointer) != window_) return;
    ::SetCursor(LoadCursorW(nullptr, cursor_.load() == crHourGlass ? IDC_WAIT : IDC_ARROW));
}

void TWin32StatusWindow::Paint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window_, &paint);
    RECT client;
    GetClientRect(window_, &client);
    HGDIOBJ previousFont = SelectObject(dc, font_);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    // Long texts wrap; the block of lines is centred vertically as a whole.
    constexpr UINT kFormat = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX;
    RECT block = client;
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &block, kFormat | DT_CALCRECT);
    const int blockHeight = block.bottom - block.top;
    RECT target = client;
    target.top = client.top + std::max(0L, ((client.bottom - client.top) - blockHeight) / 2);
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &target, kFormat);
    SelectObject(dc, previousFont);
    EndPaint(window_, &paint);
}

intptr_t TWin32StatusWindow::HandleMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
        case WM_PAINT:
            Paint();
            return 0;
        case WM_SETCURSOR:
            if (LOWORD(lParam) == HTCLIENT) {
                ::SetCursor(
                    LoadCursorW(nullptr, cursor_.load() == crHourGlass ? IDC_WAIT : IDC_ARROW));
                return TRUE;
            }
            break;
        case kApplyCursorMessage:
            ApplyCursor();
            return 0;
        case WM_CLOSE:
            // Hidden, not destroyed: the view still owns the window.
            ShowWindow(window_, SW_HIDE);
            if (onClose_) onClose_();
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

}  // namespace ns
