// Application base: owns the settings file and the interface locale, and asks
// the derived application to move its settings in and out.
#pragma once

#include <wx/app.h>
#include <wx/intl.h>

class wxFileConfig;

class gwxApp : public wxApp {
public:
    gwxApp(const wxString& settingsName, const wxString& localFilePath, const wxString& vendorName);
    ~gwxApp() override;

    bool LoadConfig();
    bool SaveConfig();
    // Writes the settings file now rather than when the application object goes.
    void FlushConfig();
    // Reads (while loading) or writes one key "group/key".
    bool ExchangeString(const wxString& group, const wxString& key, wxString& value,
                        const wxString& defaultValue);
    void AddCatalog(const wxString& catalog);

    // true: from the settings file into the program; false: the other way.
    virtual bool ExchangeSettings(bool load) = 0;

protected:
    bool IsLoading() const { return m_loading; }

private:
    wxString m_settingsName;
    wxFileConfig* m_config = nullptr;
    wxString m_localFilePath;
    bool m_loading = false;
    wxString m_vendorName;
    wxLocale m_locale;
    int m_language = wxLANGUAGE_DEFAULT;
};
