#include "app/gwxApp.h"

#include "app/AppSettings.h"
#include "app/Language.h"
#include "platform/FileReplace.h"

#include "platform/Platform.h"

#include <wx/file.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>

#include <cstdio>

namespace {

// There, through links, and not a regular file: a device, a pipe, a
// directory. Only a regular file is ever read or replaced.
bool IsOtherThanRegularFile(const wxString& path) {
    const wxString target = platform::ReachablePath(platform::FollowLinks(path));
    const int anything = wxFILE_EXISTS_REGULAR | wxFILE_EXISTS_DIR | wxFILE_EXISTS_DEVICE |
                         wxFILE_EXISTS_FIFO | wxFILE_EXISTS_SOCKET;
    return wxFileName::Exists(target, anything) &&
           !wxFileName::Exists(target, wxFILE_EXISTS_REGULAR);
}

// A box would hold the program, and nobody may be there to answer it.
void OnToolkitAssertion(const wxString& file, int line, const wxString& function,
                        const wxString& condition, const wxString& message) {
    // An assertion while one is reported is not reported again.
    thread_local bool reporting = false;
    if (reporting)
        return;
    reporting = true;
    wxString text = wxString::Format("toolkit assertion failed: %s(%d) in %s(): \"%s\"", file, line,
                                     function, condition);
    if (!message.empty())
        text << " " << message;
    text.Replace("\r", " ");
    text.Replace("\n", " ");
    if (auto* app = dynamic_cast<gwxApp*>(wxAppConsole::GetInstance()))
        app->ReportToolkitAssertion(text);
    else
        std::fprintf(stderr, "orvand-protocol-server: %s\n", text.utf8_str().data());
    reporting = false;
}

} // namespace

gwxApp::gwxApp(const wxString& settingsName, const wxString& localFilePath,
               const wxString& vendorName)
    : m_settingsName(settingsName), m_localFilePath(localFilePath), m_vendorName(vendorName) {
    if (m_localFilePath.empty())
        m_localFilePath = "./" + m_settingsName;
    m_config = NewConfig(wxString());
}

gwxApp::~gwxApp() {
    delete m_config;
    m_config = nullptr;
}

wxFileConfig* gwxApp::NewConfig(const wxString& text) {
    wxStringInputStream in(text);
    auto* config = new wxFileConfig(in, wxConvUTF8);
    // SaveConfig writes the file itself: the toolkit's own write replaces a
    // symlink with a plain file and leaves its temporary file behind when
    // the rename fails.
    config->DisableAutoSave();
    return config;
}

void gwxApp::ReadSettingsFile() {
    // A relative local file: read from the directory current at start, the
    // start-up directory; written back there whatever directory is current
    // at exit.
    m_savePath = m_localFilePath;
    if (wxFileName(m_localFilePath).IsRelative()) {
        wxString relative = m_localFilePath;
        relative.StartsWith(wxString(".") + wxFILE_SEP_PATH, &relative);
        m_savePath = platform::CurrentDirectory() + wxFILE_SEP_PATH + relative;
    }
    // A device or a pipe is never read: either could hold the start for good.
    m_notRegularFile = IsOtherThanRegularFile(m_localFilePath);
    if (m_notRegularFile || !wxFileName::FileExists(m_localFilePath))
        return;
    wxLogNull noLog;
    wxFileInputStream in(m_localFilePath);
    wxMemoryOutputStream bytes;
    if (!in.IsOk() || in.Read(bytes).GetLastError() != wxSTREAM_EOF) {
        std::fprintf(stderr, "orvand-protocol-server: cannot read the settings file %s\n",
                     m_savePath.utf8_str().data());
        return;
    }
    // The conversion remembers what it found (a byte order mark, UTF-8 or,
    // failing that, one byte a character), and the file is written back the
    // same way: lines the program does not change keep their bytes.
    const wxStreamBuffer* buffer = bytes.GetOutputStreamBuffer();
    const wxString text(static_cast<const char*>(buffer->GetBufferStart()), m_encoding,
                        static_cast<size_t>(bytes.GetLength()));
    // The toolkit asserts on a group it meets twice, and takes the last
    // value of a key it meets twice.
    std::vector<RepeatedKey> repeated;
    const wxString merged = MergeRepeatedGroups(text, &repeated);
    for (const RepeatedKey& key : repeated) {
        const wxString group = key.group.empty() ? wxString() : "[" + key.group + "] ";
        std::fprintf(stderr,
                     "orvand-protocol-server: settings file %s, line %lu: %s%s repeats line "
                     "%lu; the first value is used and this line is not written back\n",
                     m_savePath.utf8_str().data(), static_cast<unsigned long>(key.line),
                     group.utf8_str().data(), key.key.utf8_str().data(),
                     static_cast<unsigned long>(key.firstLine));
    }
    delete m_config;
    m_config = NewConfig(merged);
}

bool gwxApp::Initialize(int& argc, wxChar** argv) {
    // Kept after the application object is gone: the toolkit's own handler
    // would show its box then.
    wxSetAssertHandler(OnToolkitAssertion);
    return wxApp::Initialize(argc, argv);
}

void gwxApp::ReportToolkitAssertion(const wxString& text) {
    std::fprintf(stderr, "orvand-protocol-server: %s\n", text.utf8_str().data());
}

bool gwxApp::LoadConfig() {
    ReadSettingsFile();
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
    if (m_notRegularFile || IsOtherThanRegularFile(m_savePath)) {
        std::fprintf(stderr,
                     "orvand-protocol-server: cannot write the settings file %s: not a regular "
                     "file; nothing written\n",
                     m_savePath.utf8_str().data());
        return false;
    }
    wxMemoryOutputStream text;
    if (!SaveInFileEncoding(text)) {
        std::fprintf(stderr,
                     "orvand-protocol-server: cannot write the settings file %s in its own "
                     "encoding; nothing written\n",
                     m_savePath.utf8_str().data());
        return false;
    }
    PartLock lock;
    const wxString partial = TempPathBeside(m_savePath, &lock);
    bool written = !partial.empty();
    if (written) {
        wxFile out(platform::ReachablePath(partial), wxFile::write);
        const size_t length = static_cast<size_t>(text.GetLength());
        written = out.IsOpened() &&
                  out.Write(text.GetOutputStreamBuffer()->GetBufferStart(), length) == length &&
                  out.Close();
    }
    if (!written && !partial.empty())
        wxRemoveFile(platform::ReachablePath(partial));
    // ReplaceFileWith removes the partial file itself when it fails.
    if (written && ReplaceFileWith(partial, m_savePath))
        return true;
    std::fprintf(stderr, "orvand-protocol-server: cannot write the settings file %s\n",
                 m_savePath.utf8_str().data());
    return false;
}

bool gwxApp::SaveInFileEncoding(wxMemoryOutputStream& out) {
    size_t bomLength = 0;
    const wxBOM bom = m_encoding.GetBOM();
    if (bom != wxBOM_None && bom != wxBOM_Unknown) {
        const char* bomBytes = wxConvAuto::GetBOMChars(bom, &bomLength);
        out.Write(bomBytes, bomLength);
    }
    wxMemoryOutputStream meant;
    if (!m_config->Save(out, m_encoding) || !m_config->Save(meant, wxConvUTF8))
        return false;
    // The toolkit drops a line its conversion cannot carry: read the text
    // back and compare it with what was meant.
    const char* written = static_cast<const char*>(out.GetOutputStreamBuffer()->GetBufferStart());
    const char* expected =
        static_cast<const char*>(meant.GetOutputStreamBuffer()->GetBufferStart());
    const wxFontEncoding encoding = m_encoding.GetEncoding();
    const wxCSConv fileEncoding(encoding == wxFONTENCODING_MAX ? wxFONTENCODING_UTF8 : encoding);
    const wxString back(written + bomLength, fileEncoding,
                        static_cast<size_t>(out.GetLength()) - bomLength);
    return back == wxString::FromUTF8(expected, static_cast<size_t>(meant.GetLength()));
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
