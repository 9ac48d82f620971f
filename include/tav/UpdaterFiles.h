#pragma once
// Names in the installation folder that the client and the updater share.

namespace tav::updater {

inline constexpr char kUpdateFolder[] = "update";
inline constexpr char kBackupFolder[] = "backup";
inline constexpr char kManifestFile[] = "q507.tmp";
inline constexpr char kRetiredManifestFile[] = "update.upx";
// Present from the first change of an update until its folders are cleared: a client
// that finds it must hand over to the updater instead of running.
inline constexpr char kJournalFile[] = "update.journal";

}  // namespace tav::updater
