#pragma once
// The song download manager: the list of known songs with their state in
// "Music2/musiclist.xml" (and its copy "musiclist.bak"), at most two downloads at a time
// through the resumable downloader, and progress texts for the song-request window.
#include <pugixml.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/room/RoomServices.h"
#include "client/room/DownloadFileBase.h"

class CDownLoadFileManager : public IDownLoadFileManager {
public:
    // Creates "Music2/" and "Music2/Play/" in the installation folder.
    CDownLoadFileManager();
    ~CDownLoadFileManager() override;

    void SetHttpHeader(const std::string& header) override;
    // Loads the list (or its copy), marks unfinished songs stopped ("-3") and starts the worker.
    void Start() override;
    std::string GetLocalMusicList() override;
    bool DownloadMusicFile(const std::string& xml) override;
    bool DeleteMusicFile(const std::string& xml) override;
    bool StopMusicFile(const std::string& xml) override;
    bool IsDownloaded(const std::string& id) override;
    void SetNotifyWindow(tav::ui::MessageTarget* window) override { m_notify = window; }
    // Stops the worker (it is joined) and saves the list; false when not started.
    bool Exit();

    // An id names the song's archive "Music2/<id>.zip": the names the song archive layer
    // unpacks (letters, digits, '_' and '-'), nothing else.
    static bool ValidId(const std::string& id);
    // server + "/vault/music/" + the url text with blanks, control characters, quotes and
    // bytes above 0x7F percent-encoded.
    static std::string MusicAddress(const std::string& server, const std::string& url);

    const std::string& MusicFolder() const { return m_strMusicFolder; }
    // The pause between the worker's passes (500 ms); tests shorten it.
    int passPauseMs = 500;

private:
    pugi::xml_node FindEntry(const std::string& id);
    pugi::xml_node Root();
    bool LoadList(const std::string& path);
    bool SaveList();
    void RefuseUnkept();
    void WorkerLoop();
    void StopAll();
    bool Pause();
    static std::string StatusOf(const CDownloadFileBase& d);
    static void SetText(pugi::xml_node entry, const char* child, const std::string& text);
    static bool ReadRequest(const std::string& xml, bool adding, pugi::xml_document* request,
                            std::vector<pugi::xml_node>* songs);

    std::recursive_mutex m_lock;
    pugi::xml_document m_doc;
    bool m_bHasDoc = false;
    std::vector<std::unique_ptr<CDownloadFileBase>> m_active;
    std::string m_strMusicFolder, m_strPlayFolder, m_strListPath, m_strBackupPath, m_strHeader;
    std::atomic<bool> m_bStarted{false}, m_bStop{false};
    std::atomic<tav::ui::MessageTarget*> m_notify{nullptr};
    std::mutex m_pauseLock;
    std::condition_variable m_pauseWake;
    std::thread m_worker;
};
