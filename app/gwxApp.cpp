#include "app/gwxApp.h"

#include "app/Language.h"
#include "maintenance/FileReplace.h"

#include <wx/convauto.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/wfstream.h>

#include <cstdio>

gwxApp::gwxApp(const wxString& settingsName, const wxString& localFilePath,
               const wxString& vendorName)
    : m_settingsName(settingsName), m_localFilePath(localFilePath), m_vendorName(vendorName) {
    if (m_localFilePath.empty())
        m_localFilePath = "./" + m_settingsName;
    // A relative local file and no global one: the file is read from the
    // directory current at start, the start-up directory.
    m_config = new wxFileConfig(m_settingsName, m_vendorName, m_localFilePath, wxString(),
                                wxCONFIG_USE_RELATIVE_PATH, wxConvAuto());
    // SaveConfig writes the file itself: the toolkit's own write replaces a
    // symlink with a plain file and leaves its temporary file behind when
    // the rename fails.
    m_config->DisableAutoSave();
}

gwxApp::~gwxApp() {
    delete m_config;
    m_config = nullptr;
}

bool gwxApp::LoadConfig() {
    // Where the file was read from, whatever directory is current at exit.
    wxFileName savePath(m_localFilePath);
    savePath.MakeAbsolute();
    m_savePath = savePath.GetFullPath();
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
    const bool exchanged = ExchangeSettings(false);
    return WriteSettingsFile() && exchanged;
}

bool gwxApp::WriteSettingsFile() {
    if (m_savePath.empty())
        return false;
    const wxString partial = TempPathBeside(m_savePath);
    bool written = !partial.empty();
    if (written) {
        wxFileOutputStream out(partial);
        written = out.IsOk() && m_config->Save(out, wxConvAuto()) && out.Close();
    }
    if (!written && !partial.empty())
        wxRemoveFile(partial);
    // ReplaceFileWith removes the partial file itself when it fails.
    if (written && ReplaceFileWith(partial, m_savePath))
        return true;
    std::fprintf(stderr, "orvand-protocol-server: cannot write the settings file %s\n",
                 m_savePath.utf8_str().data());
    return false;
}

bool gwxApp::ExchangeString(const wxString& group, const wxString& key, wxString& value,
                            const wxString& defaultValue, bool expandEnvironment) {
    const wxString fullKey = group + "/" + key;
    if (m_loading) {
        m_config->SetExpandEnvVars(expandEnvironment);
        const bool found = m_config->Read(fullKey, &value, defaultValue);
        m_config->SetExpandEnvVars(true);
        return found;
    }
    return m_config->Write(fullKey, value);
}

void gwxApp::AddCatalog(const wxString& catalog) {
    m_locale.AddCatalog(catalog);
}
