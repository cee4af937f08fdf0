#include "app/gwxApp.h"

#include "app/Language.h"

#include <wx/convauto.h>
#include <wx/fileconf.h>

gwxApp::gwxApp(const wxString& settingsName, const wxString& localFilePath,
               const wxString& vendorName)
    : m_settingsName(settingsName), m_localFilePath(localFilePath), m_vendorName(vendorName) {
    if (m_localFilePath.empty())
        m_localFilePath = "./" + m_settingsName;
    // A relative local file and no global one: the file is read from and
    // written to whatever directory is current at those moments.
    m_config = new wxFileConfig(m_settingsName, m_vendorName, m_localFilePath, wxString(),
                                wxCONFIG_USE_RELATIVE_PATH, wxConvAuto());
}

gwxApp::~gwxApp() {
    delete m_config; // writes the file back when anything changed
    m_config = nullptr;
}

bool gwxApp::LoadConfig() {
    m_loading = true;
    m_config->SetPath("/i18n");
    wxString languageName;
    m_config->Read("Language", &languageName, wxString());
    m_language = LanguageFromName(languageName);
    // Catalog texts are always converted to the program's encoding by this toolkit.
    m_locale.Init(m_language, wxLOCALE_LOAD_DEFAULT);
    m_locale.AddCatalog("wxstd");
    return ExchangeSettings(true);
}

bool gwxApp::SaveConfig() {
    m_loading = false;
    m_config->SetPath("/i18n");
    m_config->Write("Language", NameFromLanguage(m_language));
    return ExchangeSettings(false);
}

void gwxApp::FlushConfig() {
    m_config->Flush();
}

bool gwxApp::ExchangeString(const wxString& group, const wxString& key, wxString& value,
                            const wxString& defaultValue) {
    const wxString fullKey = group + "/" + key;
    if (m_loading)
        return m_config->Read(fullKey, &value, defaultValue);
    return m_config->Write(fullKey, value);
}

void gwxApp::AddCatalog(const wxString& catalog) {
    m_locale.AddCatalog(catalog);
}
