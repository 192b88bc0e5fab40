// CBasePropertyPage: a property page on the dialog model. Each Activate builds
// a fresh dialog from the page's template and sends it WM_INITDIALOG (the
// page's OnReceiveMessage sees it); Deactivate runs OnDeactivate and destroys
// the dialog, also when OnDeactivate fails (its failure is returned).
#pragma once

#include "dshow/interfaces.h"
#include "dshow/unknown.h"
#include "ui/dialog_template.h"
#include "ui/window.h"

class CBasePropertyPage : public IPropertyPage, public CUnknown {
 public:
  // `dialog_id` and `title_id` name a dialog and a string of `resources`, the
  // module's resource table.
  CBasePropertyPage(const TCHAR* name, IUnknown* outer, int dialog_id, int title_id,
                    const vav::ui::ResourceTable* resources);
  ~CBasePropertyPage() override;

  DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IPropertyPage
  HRESULT STDMETHODCALLTYPE SetPageSite(IPropertyPageSite* site) override;
  HRESULT STDMETHODCALLTYPE Activate(HWND parent, LPCRECT rect, BOOL modal) override;
  HRESULT STDMETHODCALLTYPE Deactivate() override;
  HRESULT STDMETHODCALLTYPE GetPageInfo(PROPPAGEINFO* info) override;
  // One object connects (OnConnect), none disconnects (OnDisconnect).
  HRESULT STDMETHODCALLTYPE SetObjects(ULONG count, IUnknown** objects) override;
  HRESULT STDMETHODCALLTYPE Show(UINT cmd_show) override;
  HRESULT STDMETHODCALLTYPE Move(LPCRECT rect) override;
  HRESULT STDMETHODCALLTYPE IsPageDirty() override;
  // OnApplyChanges when dirty; success clears the dirty mark.
  HRESULT STDMETHODCALLTYPE Apply() override;
  HRESULT STDMETHODCALLTYPE Help(LPCOLESTR help_dir) override;
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG msg) override;

  // What derived pages override.
  virtual HRESULT OnConnect(IUnknown* object);
  virtual HRESULT OnDisconnect();
  virtual HRESULT OnActivate();
  virtual HRESULT OnDeactivate();
  virtual HRESULT OnApplyChanges();
  virtual INT_PTR OnReceiveMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  HWND PageWindow() const { return m_hwnd; }

 protected:
  static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

  HWND m_hwnd = nullptr;  // the page's dialog while active
  HWND m_Dlg = nullptr;   // the parent given to Activate
  IPropertyPageSite* m_pPageSite = nullptr;
  BOOL m_bDirty = FALSE;
  BOOL m_bObjectSet = FALSE;
  int m_DialogId;
  int m_TitleId;
  const vav::ui::ResourceTable* m_pResources;
};
