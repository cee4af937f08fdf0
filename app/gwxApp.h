// Application base: owns the settings file and the interface locale, and asks
// the derived application to move its settings in and out.
#pragma once

#include <wx/app.h>
#include <wx/convauto.h>
#include <wx/intl.h>

class wxFileConfig;
class wxMemoryOutputStream;

class gwxApp : public wxApp {
public:
    gwxApp(const wxString& settingsName, const wxString& localFilePath, const wxString& vendorName);
    ~gwxApp() override;

    // Toolkit assertions are reported from here on, never shown in a box.
    bool Initialize(int& argc, wxChar** argv) override;

    bool LoadConfig();
    bool SaveConfig();
    // Reads (while loading) or writes one key "group/key". A value read is
    // environment-expanded unless expandEnvironment is false.
    bool ExchangeString(const wxString& group, const wxString& key, wxString& value,
                        const wxString& defaultValue, bool expandEnvironment = true);
    void AddCatalog(const wxString& catalog);

    // true: from the settings file into the program; false: the other way.
    virtual bool ExchangeSettings(bool load) = 0;

    // A toolkit assertion, as one line of text, on whatever thread it
    // failed; the program goes on. Here: to standard error.
    virtual void ReportToolkitAssertion(const wxString& text);

protected:
    bool IsLoading() const { return m_loading; }

private:
    // Settings read from the file's text.
    wxFileConfig* NewConfig(const wxString& text);
    // Reads the settings file when it is a regular file.
    void ReadSettingsFile();
    // Replaces the file at m_savePath (its target, when it is a link) in one
    // step; nothing is written over anything but a regular file.
    bool WriteSettingsFile();
    // The file's text as it was encoded when read. False when a line cannot
    // be written in that encoding.
    bool SaveInFileEncoding(wxMemoryOutputStream& out);

    wxString m_settingsName;
    wxString m_savePath;
    // The encoding the file was read in, kept for writing it back.
    wxConvAuto m_encoding;
    // The settings path names a device, a pipe or a directory.
    bool m_notRegularFile = false;
    wxFileConfig* m_config = nullptr;
    wxString m_localFilePath;
    bool m_loading = false;
    wxString m_vendorName;
    wxLocale m_locale;
    int m_language = wxLANGUAGE_DEFAULT;
};
