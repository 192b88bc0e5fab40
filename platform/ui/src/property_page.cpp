/*
 * Carries out the calls a host makes on a property page and passes the main stages to On hooks
 * that do nothing by default. The host connects an object through SetObjects before Activate
 * creates the dialog; Deactivate destroys it. m_hwnd marks an active page and m_bObjectSet a
 * connected one, and Activate, Show, Move and Deactivate answer E_UNEXPECTED in the wrong state.
 * Apply needs a site as well as an object.
 */
#include "ui/property_page.h"

#include <cstring>

#include "com/com.h"
#include "win32/system.h"

// Only the pointer to the resource table is kept, so the table must outlive the page.
CBasePropertyPage::CBasePropertyPage(const TCHAR* name, IUnknown* outer, int dialog_id, int title_id,
                                     const vav::ui::ResourceTable* resources)
    : CUnknown(name, outer), m_DialogId(dialog_id), m_TitleId(title_id), m_pResources(resources) {}

CBasePropertyPage::~CBasePropertyPage() {
  if (m_hwnd) DestroyWindow(m_hwnd);
  if (m_pPageSite) m_pPageSite->Release();
}

HRESULT CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Setting and clearing must alternate: a second site is refused until the first is taken back with
// null.
HRESULT CBasePropertyPage::SetPageSite(IPropertyPageSite* site) {
  if (site) {
    if (m_pPageSite) return E_UNEXPECTED;
    site->AddRef();
    m_pPageSite = site;
  } else {
    if (!m_pPageSite) return E_UNEXPECTED;
    m_pPageSite->Release();
    m_pPageSite = nullptr;
  }
  return S_OK;
}

INT_PTR CBasePropertyPage::DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  CBasePropertyPage* page;
  if (msg == WM_INITDIALOG) {
    page = reinterpret_cast<CBasePropertyPage*>(lparam);
    SetWindowLongPtr(hwnd, DWLP_USER, lparam);
    // Stored while the dialog is still being created; Activate tells by it whether creation
    // succeeded.
    page->m_hwnd = hwnd;
  } else {
    page = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtr(hwnd, DWLP_USER));
  }
  if (!page) return FALSE;
  return page->OnReceiveMessage(hwnd, msg, wparam, lparam);
}

HRESULT CBasePropertyPage::Activate(HWND parent, LPCRECT rect, BOOL) {
  if (!rect) return E_POINTER;
  if (!m_bObjectSet || m_hwnd) return E_UNEXPECTED;
  const vav::ui::DialogTemplate* tmpl = m_pResources ? m_pResources->FindDialog(m_DialogId) : nullptr;
  if (!tmpl) return E_FAIL;
  m_Dlg = parent;
  vav::ui::CreateDialogFromTemplate(*tmpl, parent, &CBasePropertyPage::DialogProc, reinterpret_cast<LPARAM>(this));
  if (!m_hwnd) return E_OUTOFMEMORY;
  // Comes before Move and Show, so the page can fill its controls before the dialog is placed and
  // shown.
  OnActivate();
  Move(rect);
  return Show(SW_SHOWNORMAL);
}

HRESULT CBasePropertyPage::Deactivate() {
  if (!m_hwnd) return E_UNEXPECTED;
  const HRESULT hr = OnDeactivate();
  // The dialog goes whatever the page answered: a page that keeps its dialog
  // could never be activated again.
  HWND hwnd = m_hwnd;
  // Cleared first, so that a Show, Move or Deactivate made while the window is being destroyed is
  // refused.
  m_hwnd = nullptr;
  DestroyWindow(hwnd);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CBasePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
  if (!info) return E_POINTER;
  const char* title = m_pResources ? m_pResources->FindString(m_TitleId) : nullptr;
  const std::u16string title16 = vav::win32::Utf8ToUtf16(title ? title : "");
  // The title passes to the caller, who frees it with CoTaskMemFree. A title of 7 units needs room
  // for 8, the last for the null. Until this succeeds info is left untouched.
  auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((title16.size() + 1) * sizeof(OLECHAR)));
  if (!text) return E_OUTOFMEMORY;
  std::memcpy(text, title16.c_str(), (title16.size() + 1) * sizeof(OLECHAR));
  const vav::ui::DialogTemplate* tmpl = m_pResources ? m_pResources->FindDialog(m_DialogId) : nullptr;
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = text;
  info->size.cx = tmpl ? vav::ui::DialogUnitsToPixelsX(tmpl->cx) : 0;
  info->size.cy = tmpl ? vav::ui::DialogUnitsToPixelsY(tmpl->cy) : 0;
  info->pszDocString = nullptr;
  info->pszHelpFile = nullptr;
  info->dwHelpContext = 0;
  return S_OK;
}

HRESULT CBasePropertyPage::SetObjects(ULONG count, IUnknown** objects) {
  if (count == 1) {
    if (!objects || !objects[0]) return E_POINTER;
    // Set before the hook so that the page counts as connected while OnConnect runs, and withdrawn
    // if it fails.
    m_bObjectSet = TRUE;
    const HRESULT hr = OnConnect(objects[0]);
    if (FAILED(hr)) m_bObjectSet = FALSE;
    return hr;
  }
  if (count == 0) {
    m_bObjectSet = FALSE;
    return OnDisconnect();
  }
  return E_UNEXPECTED;
}

HRESULT CBasePropertyPage::Show(UINT cmd_show) {
  if (!m_hwnd) return E_UNEXPECTED;
  if (cmd_show != SW_SHOW && cmd_show != SW_SHOWNORMAL && cmd_show != SW_HIDE) return E_INVALIDARG;
  ShowWindow(m_hwnd, static_cast<int>(cmd_show));
  InvalidateRect(m_hwnd, nullptr, TRUE);
  return S_OK;
}

HRESULT CBasePropertyPage::Move(LPCRECT rect) {
  if (!rect) return E_POINTER;
  if (!m_hwnd) return E_UNEXPECTED;
  // The rectangle's edges become a size: left 10, top 20, right 110, bottom 70 gives 100 by 50 at
  // 10, 20.
  MoveWindow(m_hwnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
  return S_OK;
}

// S_FALSE also passes SUCCEEDED, so callers must compare with S_OK.
HRESULT CBasePropertyPage::IsPageDirty() { return m_bDirty ? S_OK : S_FALSE; }

HRESULT CBasePropertyPage::Apply() {
  if (!m_bObjectSet || !m_pPageSite) return E_UNEXPECTED;
  if (!m_bDirty) return S_OK;
  const HRESULT hr = OnApplyChanges();
  // After a failure the page stays dirty, so the next Apply tries again.
  if (SUCCEEDED(hr)) m_bDirty = FALSE;
  return hr;
}

HRESULT CBasePropertyPage::Help(LPCOLESTR) { return E_NOTIMPL; }
HRESULT CBasePropertyPage::TranslateAccelerator(LPMSG) { return E_NOTIMPL; }

HRESULT CBasePropertyPage::OnConnect(IUnknown*) { return S_OK; }
HRESULT CBasePropertyPage::OnDisconnect() { return S_OK; }
HRESULT CBasePropertyPage::OnActivate() { return S_OK; }
HRESULT CBasePropertyPage::OnDeactivate() { return S_OK; }
HRESULT CBasePropertyPage::OnApplyChanges() { return S_OK; }
INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
