/*
 * Keeps the downloaded-song list musiclist.xml, with its backup musiclist.bak, under the install
 * folder's Music2 directory, and runs a worker thread that carries out the list. Requests from the
 * UI add, stop or delete songs by editing entry status texts under m_lock and saving the list.
 * WorkerLoop in turn starts up to kMaxActive downloads for entries marked "-1", writes back their
 * progress, and posts a status message to m_notify on each pass. Statuses: "-1" queued, "0" just
 * started, a percent while running, "100" complete, "-2" failed, "-3" stopped. Start must run
 * before the request methods, and Exit stops the worker, saves the list and drops the document.
 */
#include "client/room/DownLoadFileManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/base/ClientSettings.h"
#include "client/base/VelaTavBaseLog.h"
#include "client/room/MusicList.h"
#include "common/AtomicFile.h"
#include "platform/CrashReport.h"
#include "platform/Process.h"
#include "platform/Q507Zip.h"
#include "platform/ui/AppWindow.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxActive = 2;

// A missing child gives the empty string, which ValidId refuses.
std::string EntryId(pugi::xml_node entry) { return entry.child("musicid").text().as_string(); }
std::string EntryStatus(pugi::xml_node entry) { return entry.child("status").text().as_string(); }

void RemoveFile(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The list and its copy replace each other whole.
void CopyWhole(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A failed read or write is only logged, and the caller carries on.
    if (!in || tav::WriteFileAtomically(to, bytes.str()) != 0) TavLog("[Download]cannot copy the list to [%s]", to.c_str());
}

}  // namespace

CDownLoadFileManager::CDownLoadFileManager() {
    std::string folder = tav::InstallFolder();
    m_strMusicFolder = folder + "/Music2/";
    m_strPlayFolder = m_strMusicFolder + "Play/";
    m_strListPath = m_strMusicFolder + "musiclist.xml";
    m_strBackupPath = m_strMusicFolder + "musiclist.bak";
    std::error_code ec;
    // This also creates Music2; a failure is ignored here.
    fs::create_directories(m_strPlayFolder, ec);
}

CDownLoadFileManager::~CDownLoadFileManager() { Exit(); }

void CDownLoadFileManager::SetHttpHeader(const std::string& header) {
    std::lock_guard lock(m_lock);
    m_strHeader = header;
}

// The id must come back unchanged from SongIdOf and must not be empty, since it names the archive
// file "<id>.zip".
bool CDownLoadFileManager::ValidId(const std::string& id) { return tav::SongIdOf(id) == id && !id.empty(); }

// Bytes that are control characters, spaces, non-ASCII, quotes or apostrophes are percent-encoded
// in upper-case hex: "a b.zip" becomes "<server>/vault/music/a%20b.zip", and the byte 0xE9 becomes
// "%E9".
std::string CDownLoadFileManager::MusicAddress(const std::string& server, const std::string& url) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = server + "/vault/music/";
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

pugi::xml_node CDownLoadFileManager::Root() { return m_doc.child("musiclist"); }

// Only the first entry with the id is found; RefuseUnkept and the request checks are what keep ids
// unique in the list.
pugi::xml_node CDownLoadFileManager::FindEntry(const std::string& id) {
    std::lock_guard lock(m_lock);
    for (pugi::xml_node entry : Root().children("music")) {
        if (EntryId(entry) == id) return entry;
    }
    return {};
}

// A missing child is not created, so an entry lacking a <status> child never changes status and is
// never picked up by the worker.
void CDownLoadFileManager::SetText(pugi::xml_node entry, const char* child, const std::string& text) {
    pugi::xml_node node = entry.child(child);
    if (node) node.text().set(text.c_str());
}

bool CDownLoadFileManager::LoadList(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string error;
    const bool read = tav::ReadMusicList(bytes.str(), &m_doc, &error);
    if (!error.empty()) TavLog("[Download]the list [%s] cannot be read: %s", path.c_str(), error.c_str());
    return read;
}

// Takes out of a list read from disk what it could not save as it came (the next start would
// find it changed, or could not read the list at all) and songs the manager cannot hold.
void CDownLoadFileManager::RefuseUnkept() {
    // The attributes are copied onto an empty element so StoresExactly judges them apart from the
    // children. If they fail, all of them are removed, not just the offending one.
    pugi::xml_node root = Root();
    pugi::xml_document shell;
    pugi::xml_node attributes = shell.append_child("musiclist");
    for (pugi::xml_attribute a : root.attributes()) attributes.append_copy(a);
    if (!tav::StoresExactly(attributes)) {
        TavLog("[Download]refused the attributes of the list");
        while (root.first_attribute()) root.remove_attribute(root.first_attribute());
    }
    std::set<std::string> ids;
    // The next sibling is taken before any removal, since removing the node cuts it out of the
    // chain.
    for (pugi::xml_node node = root.first_child(); node;) {
        pugi::xml_node next = node.next_sibling();
        const bool song = std::string(node.name()) == "music";
        const std::string id = song ? EntryId(node) : node.name();
        const char* why = nullptr;
        if (song && !ValidId(id)) {
            why = "no song archive has its id";
        } else if (!tav::StoresExactly(node)) {
            why = "it would not be saved as it is";
        } else if (song && !ids.insert(id).second) {
            why = "a second song of its id";  // two downloads would write one file
        }
        if (why) {
            TavLog("[Download]refused the %s <%s> of the list: %s", song ? "song" : "element", id.c_str(), why);
            root.remove_child(node);
        }
        node = next;
    }
}

// m_lock is taken again here while callers already hold it, so the same thread must be able to
// lock it more than once.
bool CDownLoadFileManager::SaveList() {
    std::lock_guard lock(m_lock);
    if (!m_bHasDoc) return false;
    if (tav::WriteFileAtomically(m_strListPath, tav::MusicListText(Root())) != 0) {
        TavLog("[Download]cannot write the list");
        return false;
    }
    return true;
}

void CDownLoadFileManager::Start() {
    std::lock_guard lock(m_lock);
    if (m_bStarted) return;
    // A readable list refreshes the backup; an unreadable one is replaced by the backup if there
    // is one, and that copy is then loaded.
    if (LoadList(m_strListPath)) {
        CopyWhole(m_strListPath, m_strBackupPath);
    } else if (fs::exists(m_strBackupPath)) {
        CopyWhole(m_strBackupPath, m_strListPath);
        LoadList(m_strListPath);
    }
    // A list without any song starts over as an empty <musiclist>, dropping any attributes or
    // other elements it had.
    if (!Root() || !Root().child("music")) {
        m_doc.reset();
        m_doc.append_child("musiclist");
    }
    m_bHasDoc = true;
    RefuseUnkept();
    // Downloads that were queued or running when the last run ended are marked stopped ("-3"), so
    // nothing restarts until a new request.
    for (pugi::xml_node entry : Root().children("music")) {
        std::string status = EntryStatus(entry);
        if (status != "-2" && status != "100") SetText(entry, "status", "-3");
    }
    SaveList();
    m_bStarted = true;
    m_bStop = false;
    // The worker is started only after the list is loaded and saved, so its first pass already
    // sees the cleaned list.
    m_worker = std::thread([this] { WorkerLoop(); });
}

// The songs of a request, or false when the request is refused whole (logged): markup that
// does not parse, an id no song archive has, or, for songs to add, a text the list could not
// save as it came.
bool CDownLoadFileManager::ReadRequest(const std::string& xml, bool adding, pugi::xml_document* request,
                                       std::vector<pugi::xml_node>* songs) {
    // The nodes pushed into songs belong to request, so request must outlive them. The check stops
    // at the first bad entry and returns false, possibly with some songs already pushed.
    std::string error;
    if (!tav::ParseMusicXml(xml, request, &error, pugi::encoding_utf8)) {
        TavLog("[Download]refused the request: %s", error.c_str());
        return false;
    }
    for (pugi::xml_node entry : request->document_element().children("music")) {
        const std::string id = EntryId(entry);
        if (!ValidId(id)) {
            TavLog("[Download]refused the request: no song archive has the music id <%s>", id.c_str());
            return false;
        }
        if (adding && !tav::StoresExactly(entry)) {
            TavLog("[Download]refused the request: the song <%s> would not be saved as it is", id.c_str());
            return false;
        }
        songs->push_back(entry);
    }
    return true;
}

bool CDownLoadFileManager::DownloadMusicFile(const std::string& xml) {
    TavLog("[Download]new file");
    if (!m_bStarted) return false;
    std::lock_guard lock(m_lock);
    pugi::xml_document request;
    std::vector<pugi::xml_node> songs;
    if (!ReadRequest(xml, true, &request, &songs)) return false;
    std::string server = ReadClientSetting("MusicServer", ClientSettingsPath(tav::InstallFolder()));
    for (pugi::xml_node entry : songs) {
        std::string id = EntryId(entry);
        // A known song is requeued only when it failed or was stopped; complete, queued and
        // running songs are left as they are.
        if (pugi::xml_node known = FindEntry(id)) {
            std::string status = EntryStatus(known);
            if (status == "-2" || status == "-3") {
                SetText(known, "status", "-1");
                TavLog("[Download]update status<%s>", id.c_str());
            }
            continue;
        }
        // The url child is rewritten to the full server address, which the worker later passes to
        // the download.
        pugi::xml_node added = Root().append_copy(entry);
        SetText(added, "status", "-1");
        SetText(added, "url", MusicAddress(server, added.child("url").text().as_string()));
        TavLog("[Download]add ner download file<%s>", id.c_str());
    }
    TavLog("[Download]save list");
    SaveList();
    return true;
}

bool CDownLoadFileManager::StopMusicFile(const std::string& xml) {
    if (!m_bStarted) return false;
    TavLog("[Download]stop download");
    std::lock_guard lock(m_lock);
    pugi::xml_document request;
    std::vector<pugi::xml_node> songs;
    if (!ReadRequest(xml, false, &request, &songs)) return false;
    for (pugi::xml_node song : songs) {
        const std::string id = EntryId(song);
        // At most one active download per id is stopped, relying on ids being unique.
        for (auto it = m_active.begin(); it != m_active.end(); ++it) {
            if ((*it)->Id() == id) {
                (*it)->Stop();
                TavLog("[Download]stop downloading<%s>", id.c_str());
                m_active.erase(it);
                break;
            }
        }
        if (pugi::xml_node entry = FindEntry(id)) {
            std::string status = EntryStatus(entry);
            // Only queued or running entries become "-3"; failed, stopped and complete entries
            // keep their status.
            if (status != "-2" && status != "-3" && status != "100") {
                SetText(entry, "status", "-3");
                TavLog("[Download]update status<%s>", id.c_str());
            }
        }
    }
    TavLog("[Download]save list");
    SaveList();
    return true;
}

bool CDownLoadFileManager::DeleteMusicFile(const std::string& xml) {
    if (!m_bStarted) return false;
    TavLog("[Download]delete files");
    std::lock_guard lock(m_lock);
    pugi::xml_document request;
    std::vector<pugi::xml_node> songs;
    if (!ReadRequest(xml, false, &request, &songs)) return false;
    for (pugi::xml_node song : songs) {
        const std::string id = EntryId(song);
        std::string archive = m_strMusicFolder + id + ".zip";
        for (auto it = m_active.begin(); it != m_active.end(); ++it) {
            if ((*it)->Id() == id) {
                (*it)->Stop();
                TavLog("[Download]stop and delete downloading<%s>", id.c_str());
                m_active.erase(it);
                break;
            }
        }
        TavLog("[Download]delete all files<%s>", id.c_str());
        // The archive, its ".download" file and its ".info" file are all removed, whether or not
        // they exist, and the entry leaves the list.
        RemoveFile(archive);
        RemoveFile(archive + ".download");
        RemoveFile(archive + ".info");
        if (pugi::xml_node entry = FindEntry(id)) Root().remove_child(entry);
    }
    SaveList();
    return true;
}

bool CDownLoadFileManager::IsDownloaded(const std::string& id) {
    std::lock_guard lock(m_lock);
    pugi::xml_node entry = FindEntry(id);
    return entry && EntryStatus(entry) == "100";
}

std::string CDownLoadFileManager::GetLocalMusicList() {
    std::lock_guard lock(m_lock);
    if (!m_bHasDoc) return {};
    std::ostringstream out;
    Root().print(out);
    return out.str();
}

std::string CDownLoadFileManager::StatusOf(const CDownloadFileBase& d) {
    switch (d.GetState()) {
        case CDownloadFileBase::kComplete: return "100";
        case CDownloadFileBase::kFailed: return "-2";
        default: return "-3";
    }
}

// Waits up to passPauseMs and wakes early when Exit sets m_bStop. Returns false once a stop has
// been requested.
bool CDownLoadFileManager::Pause() {
    std::unique_lock lock(m_pauseLock);
    m_pauseWake.wait_for(lock, std::chrono::milliseconds(passPauseMs), [this] { return m_bStop.load(); });
    return !m_bStop;
}

void CDownLoadFileManager::WorkerLoop() {
    tav::CrashReportThreadScope crashScope;
    while (!m_bStop) {
        std::string progress, speedText;
        {
            std::lock_guard lock(m_lock);
            uint64_t speed = 0;
            // A download that is no longer running gets its final status written and is taken off
            // the active list.
            for (auto it = m_active.begin(); it != m_active.end();) {
                CDownloadFileBase& d = **it;
                std::string status;
                bool remove = false;
                if (d.GetState() == CDownloadFileBase::kRunning) {
                    status = std::to_string(static_cast<unsigned>(d.GetPercent()));
                    speed += d.GetSpeed();
                } else {
                    status = StatusOf(d);
                    TavLog("[Download]status error,delete processes\n");
                    d.Stop();
                    remove = true;
                }
                // Each download adds "|<id>,<status>" to the message, and the list is saved after
                // every one.
                progress += "|" + d.Id() + "," + status;
                if (pugi::xml_node entry = FindEntry(d.Id())) SetText(entry, "status", status);
                SaveList();
                it = remove ? m_active.erase(it) : it + 1;
                if (m_bStop) {
                    TavLog("[Download]stop, break protected processes\n");
                    break;
                }
            }
            // The summed speed is divided by 1024, so 3072 gives "3 kb/s". It is stored in the
            // root's first attribute, whatever that attribute's name, or in a new "speed"
            // attribute when the root has none.
            speedText = std::to_string(speed / 1024) + " kb/s";
            pugi::xml_attribute first = Root().first_attribute();
            (first ? first : Root().append_attribute("speed")).set_value(speedText.c_str());
        }
        // Posted with its own copy of the text: the window's handler may call the manager.
        if (tav::ui::MessageTarget* window = m_notify)
            tav::ui::PostAppMessage(window, tav::ui::WM_DOWNLOAD_STATUS, 0, 0, "0," + speedText + progress);
        // The message sent is "0,<speed> kb/s" followed by one "|id,status" part per active
        // download.
        if (m_bStop) {
            TavLog("[Download]stop break\n");
            break;
        }
        if (!Pause()) {
            TavLog("[Download]stop break 2\n");
            break;
        }
        {
            std::lock_guard lock(m_lock);
            // Queued entries start in list order until kMaxActive downloads are active: with one
            // active and three queued, one more starts and two wait for a later pass.
            for (pugi::xml_node entry : Root().children("music")) {
                if (EntryStatus(entry) != "-1") continue;
                if (m_active.size() >= kMaxActive) break;
                TavLog("[Download]Create new Process[%d]\n", static_cast<int>(m_active.size()));
                auto d = std::make_unique<CDownloadFileBase>();
                std::string id = EntryId(entry);
                d->Start(id, m_strMusicFolder + id + ".zip", entry.child("url").text().as_string(), m_strHeader);
                m_active.push_back(std::move(d));
                // The entry leaves "-1" at once, so the next pass will not start it again.
                SetText(entry, "status", "0");
                SaveList();
            }
        }
        if (m_bStop) {
            TavLog("[Download]stop break 3\n");
            break;
        }
        if (!Pause()) break;
    }
    // Every way out of the loop ends here, so the active downloads are stopped and their statuses
    // saved before the thread ends.
    StopAll();
    TavLog("[Download]protected thread,Exit\n");
}

void CDownLoadFileManager::StopAll() {
    std::lock_guard lock(m_lock);
    for (auto& d : m_active) {
        // The status is taken before Stop is called.
        std::string status = StatusOf(*d);
        TavLog("[Download stop all]delete processes\n");
        d->Stop();
        if (pugi::xml_node entry = FindEntry(d->Id())) SetText(entry, "status", status);
    }
    m_active.clear();
    TavLog("[stop all]update status\n");
    for (pugi::xml_node entry : Root().children("music")) {
        std::string status = EntryStatus(entry);
        // Anything still queued or running is marked stopped, as Start also does.
        if (status != "-2" && status != "100") SetText(entry, "status", "-3");
    }
    SaveList();
}

bool CDownLoadFileManager::Exit() {
    if (!m_bStarted) return false;
    // Nothing is left to do once the worker is gone and a stop has been requested.
    if (m_bStop && !m_worker.joinable()) return true;
    TavLog("[Download]Manager exit\n");
    {
        // m_bStop is set under m_pauseLock so that a Pause between its check and its wait cannot
        // miss the wake-up.
        std::lock_guard lock(m_pauseLock);
        m_bStop = true;
    }
    m_pauseWake.notify_all();
    // The worker only posts to windows, so it can always be waited for.
    if (m_worker.joinable()) m_worker.join();
    TavLog("[Download]save list");
    // The document is saved and reset only after the worker has been joined, so the worker cannot
    // touch it any more.
    std::lock_guard lock(m_lock);
    SaveList();
    m_doc.reset();
    m_bHasDoc = false;
    m_bStarted = false;
    return true;
}
