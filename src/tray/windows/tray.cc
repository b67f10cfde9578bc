// The notification-area icon on Windows: a hidden window receives the
// icon's mouse messages and shows a popup menu with the added items.
#include "tray/tray.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace halvoran::tray {

namespace {

// The shell sends kCallbackMessage to the hidden window for icon mouse events. kIconId and the
// window handle together name the icon in every Shell_NotifyIconW call.
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
// Menu command IDs are kFirstItemId plus the item's index, so the third item gets 102.
// TrackPopupMenu returns 0 when nothing is chosen, which lies below this base.
constexpr UINT kFirstItemId = 100;
constexpr wchar_t kWindowClass[] = L"HalvoranTrayWindow";

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error lastError(std::string_view what) {
  // GetLastError is read before any other call can overwrite it. The message is then trimmed of
  // trailing CR, LF and spaces and prefixed with `what`.
  DWORD code = GetLastError();
  // Some calls fail without setting an error code (no desktop, for one).
  if (code == ERROR_SUCCESS) return Error(std::string(what) + ": failed without an error code");
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, sizeof(buf), nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return Error(std::string(what) + ": " + text);
}

// szTip holds 128 characters with the terminating null.
void copyTip(NOTIFYICONDATAW& nid, const std::wstring& tip) {
  // szTip holds 128 wide characters, so kMax is 127. A 200-character tip is cut to its first 127
  // characters.
  constexpr size_t kMax = sizeof(nid.szTip) / sizeof(nid.szTip[0]) - 1;
  size_t n = tip.size() < kMax ? tip.size() : kMax;
  std::memcpy(nid.szTip, tip.data(), n * sizeof(wchar_t));
  nid.szTip[n] = L'\0';
}

// The value is assembled byte by byte, so ICO fields are read as little-endian whatever the host's
// byte order.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class WinMenuItem final : public MenuItem {
 public:
  void OnClicked(std::function<void()> fn) override { on_click_ = std::move(fn); }
  void Click() {
    if (on_click_) on_click_();
  }
  std::wstring tooltip;

 private:
  std::function<void()> on_click_;
};

class WinTray final : public Tray {
 public:
  Status Run(std::function<void()> on_ready, std::function<void()> on_exit) override;
  Status SetIcon(std::span<const uint8_t> ico) override;
  MenuItem& AddMenuItem(std::string_view title, std::string_view tooltip) override;
  void Quit() override;

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  bool addIcon();
  void showMenu();

  // Quit may be called from any thread, so the two fields it touches are atomic. taskbar_created_
  // stays 0 until Run registers the message, and handle() ignores it while it is 0.
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<bool> quit_{false};
  UINT taskbar_created_ = 0;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  std::wstring tip_;
  std::vector<std::unique_ptr<WinMenuItem>> items_;
};

LRESULT CALLBACK WinTray::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE arrives during CreateWindowExW and carries the `this` passed as its last argument.
  // Messages that come before it find no pointer and go to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT WinTray::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kCallbackMessage) {
    // No NIM_SETVERSION is sent, so lParam carries the mouse message itself. Any button release or
    // a context-menu event opens the menu.
    UINT event = static_cast<UINT>(lp);
    if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU) showMenu();
    return 0;
  }
  if (taskbar_created_ != 0 && msg == taskbar_created_) {
    // Explorer restarted and lost the icon.
    addIcon();
    return 0;
  }
  switch (msg) {
    // Quit leads here through WM_CLOSE. WM_DESTROY removes the icon and posts WM_QUIT, which makes
    // GetMessageW return 0 and ends Run's loop.
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof(nid);
      nid.hWnd = hwnd;
      nid.uID = kIconId;
      Shell_NotifyIconW(NIM_DELETE, &nid);
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

bool WinTray::addIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_.load();
  nid.uID = kIconId;
  // NIF_ICON is set only once an icon exists. A re-add after TaskbarCreated carries the current
  // icon and tip.
  nid.uFlags = NIF_MESSAGE | NIF_TIP | (icon_ != nullptr ? NIF_ICON : 0);
  nid.uCallbackMessage = kCallbackMessage;
  nid.hIcon = icon_;
  copyTip(nid, tip_);
  return Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

void WinTray::showMenu() {
  HWND hwnd = hwnd_.load();
  if (menu_ == nullptr || hwnd == nullptr) return;
  POINT pt;
  GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only if our window is in
  // the foreground; the WM_NULL afterwards is the documented companion.
  SetForegroundWindow(hwnd);
  // TPM_RETURNCMD makes the call return the chosen ID instead of posting WM_COMMAND.
  UINT cmd = static_cast<UINT>(TrackPopupMenu(menu_, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                              pt.x, pt.y, 0, hwnd, nullptr));
  PostMessageW(hwnd, WM_NULL, 0, 0);
  // The unsigned range check maps 101 to items_[1] and rejects 0 and any ID past the last item.
  if (cmd >= kFirstItemId && cmd - kFirstItemId < items_.size()) {
    items_[cmd - kFirstItemId]->Click();
  }
}

Status WinTray::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WinTray::WndProc;
  wc.hInstance = inst;
  wc.lpszClassName = kWindowClass;
  // A second Run finds the class already registered and goes on.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return lastError("registering the tray window class");
  }
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window: popup menus need one that can take the
  // foreground, which a message-only window cannot.
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Halvoran", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, inst, this);
  if (hwnd == nullptr) return lastError("creating the tray window");
  hwnd_.store(hwnd);
  menu_ = CreatePopupMenu();
  if (menu_ == nullptr || !addIcon()) {
    // The error is read before DestroyWindow and DestroyMenu can overwrite the thread's error
    // code.
    Error err = lastError("adding the tray icon");
    DestroyWindow(hwnd);
    hwnd_.store(nullptr);
    if (menu_ != nullptr) DestroyMenu(menu_);
    menu_ = nullptr;
    return err;
  }
  // on_ready runs on this thread before the loop starts, with hwnd_ and menu_ already set, so the
  // SetIcon and AddMenuItem calls inside it reach the shell and the menu.
  if (on_ready) on_ready();
  // A Quit that came before the window existed takes effect now.
  if (quit_.load()) PostMessageW(hwnd, WM_CLOSE, 0, 0);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // hwnd_ is cleared first, so a late Quit posts nothing to the destroyed window. on_exit runs
  // last, after the menu and icon are freed.
  hwnd_.store(nullptr);
  if (menu_ != nullptr) DestroyMenu(menu_);
  menu_ = nullptr;
  if (icon_ != nullptr) DestroyIcon(icon_);
  icon_ = nullptr;
  if (on_exit) on_exit();
  return Status::Ok();
}

Status WinTray::SetIcon(std::span<const uint8_t> ico) {
  // ICONDIR: reserved 0, type 1, count; then 16-byte entries.
  if (ico.size() < 6 || le16(ico.data()) != 0 || le16(ico.data() + 2) != 1) {
    return Error("icon: not an ICO file");
  }
  size_t count = le16(ico.data() + 4);
  if (count == 0 || ico.size() < 6 + 16 * count) return Error("icon: truncated directory");
  const int want = GetSystemMetrics(SM_CXSMICON);
  size_t best = count;
  int best_size = 0;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* e = ico.data() + 6 + 16 * i;
    int size = e[0] == 0 ? 256 : e[0];
    uint32_t bytes = le32(e + 8);
    uint32_t offset = le32(e + 12);
    // Written as a subtraction so that offset plus bytes cannot overflow. An entry whose data runs
    // past the end is skipped.
    if (offset > ico.size() || bytes > ico.size() - offset) continue;
    // The smallest image at least as large as wanted, else the largest.
    bool better = best == count || (best_size < want && size > best_size) ||
                  (size >= want && size < best_size);
    if (better) {
      best = i;
      best_size = size;
    }
  }
  if (best == count) return Error("icon: no usable image");
  const uint8_t* e = ico.data() + 6 + 16 * best;
  HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + le32(e + 12)), le32(e + 8),
                                        TRUE, 0x00030000, best_size, best_size, LR_DEFAULTCOLOR);
  if (icon == nullptr) return lastError("icon");
  // The old icon is freed only after the new one exists, so a failed load keeps the current image.
  if (icon_ != nullptr) DestroyIcon(icon_);
  icon_ = icon;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_.load();
  nid.uID = kIconId;
  nid.uFlags = NIF_ICON;
  nid.hIcon = icon_;
  // Before Run has made the window, the icon is only stored, and addIcon uses it later.
  if (nid.hWnd != nullptr && !Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    return lastError("setting the tray icon");
  }
  return Status::Ok();
}

MenuItem& WinTray::AddMenuItem(std::string_view title, std::string_view tooltip) {
  auto item = std::make_unique<WinMenuItem>();
  item->tooltip = widen(tooltip);
  // The ID comes from the index before push_back, which matches showMenu's lookup. An item added
  // while menu_ is null gets no menu entry.
  UINT id = kFirstItemId + static_cast<UINT>(items_.size());
  if (menu_ != nullptr) AppendMenuW(menu_, MF_STRING, id, widen(title).c_str());
  // Popup menus show no tooltips; the icon's own tip shows the first
  // item's, so hovering tells what the menu offers.
  if (items_.empty() && hwnd_.load() != nullptr) {
    tip_ = item->tooltip;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_.load();
    nid.uID = kIconId;
    nid.uFlags = NIF_TIP;
    copyTip(nid, tip_);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }
  items_.push_back(std::move(item));
  return *items_.back();
}

void WinTray::Quit() {
  // exchange lets only the first call go past this point.
  if (quit_.exchange(true)) return;
  HWND hwnd = hwnd_.load();
  if (hwnd != nullptr) PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

}  // namespace

// Construction makes no system calls; failures show up in Run.
Result<std::unique_ptr<Tray>> NewTray() { return std::unique_ptr<Tray>(new WinTray()); }

}  // namespace halvoran::tray
