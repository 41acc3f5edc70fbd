// The failures of cloud saves: backups, save folders, archives, sync, conflicts and replacing
// save files, each with its code and sentence. Server failures keep the API client's own.
#pragma once

#include "base/error_row.h"

namespace saves::failures {

// Backups.
inline constexpr base::ErrorRow backup_failed{"backup-failed", "backup_failed",
                                              "The local saves couldn't be backed up: {reason}"};
inline constexpr base::ErrorRow no_such_backup{"not-found", "no_such_backup",
                                               "There is no such backup."};

// Save folders.
inline constexpr base::ErrorRow unusable_template{
    "save-root-invalid", "unusable_template",
    "The save folder \"{template}\" can't be used: {reason}."};
inline constexpr base::ErrorRow bad_folder_name{"save-root-invalid", "bad_folder_name",
                                                "\"{name}\" isn't a valid folder name"};

// A root this computer last synced with files that is gone, or an empty folder on another file
// system now: most likely its drive is away, not the player deleting every save. Files changed
// on another file system, with no connection to settle them against the cloud, are refused so
// too. It answers a sync, a push, a conflict choice, a restore and the status alike, and names
// the way on for a drive gone for good: keeping the cloud save downloads it into the folder as
// it stands now. A player who deleted the folder can have it back the same way, or start over
// with an empty folder on the disk it was on (an empty folder elsewhere is still a drive away).
inline constexpr base::ErrorRow root_missing{
    "save-root-missing", "root_missing",
    "The save folder {folder} isn't there as it was at the last sync (its drive may not be "
    "mounted), so nothing was changed and your cloud saves stay as they are. If that drive is "
    "gone for good, choose Keep the cloud's to download your cloud save into the folder as it "
    "is now. If you deleted the folder yourself, choose Keep the cloud's to get your saves "
    "back, or make the folder again on the same disk to start over with no saves."};

// The same when the save folder is reached through a link that points at nothing (a drive gone
// behind it): keeping the cloud save can't make the folder there, so these name the link and
// the way on, and have a code of their own, which the page offers no Keep the cloud's for.
inline constexpr base::ErrorRow root_behind_dangling_link{
    "save-root-link-broken", "root_behind_dangling_link",
    "The save folder {folder} is reached through the link {link}, which points at {target}, a "
    "folder that isn't there (its drive may not be mounted), so nothing was changed and your "
    "cloud saves stay as they are. Bring that drive back, or, if it is gone for good, remove the "
    "link so the save folder can be made anew."};
inline constexpr base::ErrorRow root_dangling_link{
    "save-root-link-broken", "root_dangling_link",
    "The save folder {folder} is a link to {target}, a folder that isn't there (its drive may "
    "not be mounted), so nothing was changed and your cloud saves stay as they are. Bring that "
    "drive back, or, if it is gone for good, remove the link so the save folder can be made "
    "anew."};

// A save folder on a drive or network share that doesn't answer (a share whose server went
// down, a hung FUSE drive): given up on after a bound, nothing read or changed. A code of its
// own: keeping the cloud save, the way on from a drive that is away, can't write there either.
inline constexpr base::ErrorRow root_not_answering{
    "save-root-not-answering", "root_not_answering",
    "The save folder {folder} isn't answering: its drive or network share doesn't respond, so "
    "nothing was changed and your cloud saves stay as they are. Check that the drive is connected "
    "or the share's server is up, then try again."};

// A game launched with cloud saves skipped while work given up on still waits in its save folder
// (it may move a file once the drive answers): not started then. That work is no longer waited
// for once the launcher starts anew.
inline constexpr base::ErrorRow start_waits_for_folder{
    "save-root-not-answering", "start_waits_for_folder",
    "The game wasn't started because earlier work in its save folder {folder} still waits for the "
    "folder's drive or network share to answer. It can start once the drive answers, or after you "
    "restart the launcher."};

// The same once the files were replaced: the drive or share went silent after the new files
// counted (while the staging folder was cleared, or at the look at the folder after). What was
// done is recorded; the next listing clears what is left.
inline constexpr base::ErrorRow replaced_not_answering{
    "save-root-not-answering", "replaced_not_answering",
    "The save files in {folder} were replaced, but the folder's drive or network share stopped "
    "answering right after, so the launcher couldn't look at it again. Check that the drive is "
    "connected or the share's server is up, then try again."};

// The caller stopped waiting before the files counted but couldn't record that the replace must be
// put back: whether the old files come back is not settled.
inline constexpr base::ErrorRow replace_unsettled{
    "save-root-not-answering", "replace_unsettled",
    "The save folder {folder} stopped answering while its save files were being replaced, and the "
    "launcher couldn't note that they must be put back, so they may be the new ones or the old "
    "ones once it answers again. The old files are kept in a backup. Check that the drive is "
    "connected or the share's server is up, then try again."};

// A replace of a save folder's files left to put back (a download or restore cut short by a kill
// or a give-up), met where nothing may move: a status, or a push while the game runs. Nothing is
// listed or uploaded from a folder half put back; the next sync puts it back first.
inline constexpr base::ErrorRow put_back_waits{
    "save-put-back-waiting", "put_back_waits",
    "The save folder {folder} holds a download of the save files that was cut short. The launcher "
    "puts the files back as they were at the next sync, never while the game may be running, so "
    "nothing is uploaded from that folder until then."};

// The note that a replace must be put back can't be removed once it no longer applies: until it
// is, that game's syncs stop here rather than undo a later download by it. Said by the sync that
// met it and, before, by the status. What still holds it back is beyond what the launcher may
// change as the player (an access its own folder would get back, another owner's folder it
// replaces), so the way on names who can, and what works meanwhile.
inline constexpr base::ErrorRow put_back_not_cleared{
    "io", "put_back_not_cleared",
    "The launcher can't remove its note {path} that the save files in {folder} must be put back "
    "({reason}), so this game's saves don't sync until it can; the game still starts with the "
    "save files on this computer. The note or its folder is locked (immutable or append-only), "
    "another user's, or on a disk that refuses changes: whoever administers this computer can "
    "remove the note, then try again."};

// What the status says of files changed on another file system than the last sync's: they are
// no upload of this computer's, and the next sync shows them beside the cloud save instead.
inline constexpr base::ErrorRow root_elsewhere{
    "save-root-elsewhere", "root_elsewhere",
    "The save files in {folder} are on another disk than at the last sync (a drive may have been "
    "pulled or swapped), so they won't be uploaded by themselves: the next sync or launch shows "
    "them beside the cloud save for you to choose which to keep."};

// Archives.
inline constexpr base::ErrorRow too_large{
    "save-too-large", "too_large",
    "The save files are bigger than the 256 MiB a cloud save can hold."};
inline constexpr base::ErrorRow too_many_files{
    "save-too-large", "too_many_files",
    "The save has more than the 65,535 files a cloud save can hold."};
inline constexpr base::ErrorRow unpackable_name{"save-name-invalid", "unpackable_name",
                                                "The save file \"{path}\" can't go into a cloud "
                                                "save or a backup: {reason}, and no computer could "
                                                "unpack it. Rename the file, then try again."};
// A listed save file that is gone when it is read (deleted by the game or the player since the
// listing, while a download waited for the cloud save, say): nothing goes on from that listing.
inline constexpr base::ErrorRow file_gone{
    "io", "file_gone",
    "The save file {path} was deleted after the saves were listed, so nothing was changed and "
    "your local saves were kept as they are. Try again."};
// A listed save file that can't be opened or read (made unreadable by the game or the player, a
// failing disk): named, so the player knows which file holds the sync back.
inline constexpr base::ErrorRow file_unreadable{
    "io", "file_unreadable",
    "The save file {path} can't be read: {reason}. Make it readable again, or move it out of the "
    "save folder, then try again."};
inline constexpr base::ErrorRow archive_not_written{"io", "archive_not_written", "{reason}"};
inline constexpr base::ErrorRow archive_invalid{"save-archive-invalid", "archive_invalid",
                                                "The cloud save can't be unpacked: {reason}."};

// Sync and conflicts.
inline constexpr base::ErrorRow saves_disabled{"saves-disabled", "saves_disabled",
                                               "Cloud saves are off for this game."};
inline constexpr base::ErrorRow download_mismatch{
    "save-download-mismatch", "download_mismatch",
    "The downloaded cloud save doesn't match its checksum, so it wasn't used."};
inline constexpr base::ErrorRow storage_refused{
    "http-{status}", "storage_refused",
    "The cloud save couldn't be downloaded (storage answered {status})."};
inline constexpr base::ErrorRow needs_server{
    "offline", "needs_server", "Cloud saves need a connection to the Tovrin Launcher server."};
inline constexpr base::ErrorRow no_conflict{"no-conflict", "no_conflict",
                                            "There is no save conflict to resolve for this game."};
inline constexpr base::ErrorRow no_cloud_save{
    "no-cloud-save", "no_cloud_save",
    "There is no cloud save of this game to keep, so nothing was changed."};
inline constexpr base::ErrorRow slot_taken{
    "save-conflict", "slot_taken",
    "Another device made the same backup slot at the same moment; try again."};
// An upload the cloud committed that this computer could not record. The next sync finds the
// cloud head equal to the local files and records it then.
inline constexpr base::ErrorRow not_recorded_full{
    "io", "not_recorded_full",
    "Your saves were uploaded to the cloud, but the launcher couldn't record the upload on this "
    "computer because the disk that holds {folder} is full. Free some space there; the next "
    "sync then finds your saves already in the cloud."};
inline constexpr base::ErrorRow not_recorded{
    "io", "not_recorded",
    "Your saves were uploaded to the cloud, but the launcher couldn't record the upload on this "
    "computer: {reason}. The next sync finds your saves already in the cloud."};
// The same for keeping this computer's side of a conflict: the record is held and written at
// the next sync or at exit; should the launcher end first, the conflict is still on file, and
// choosing that side again finds the head equal to the local files.
inline constexpr base::ErrorRow kept_not_recorded_full{
    "io", "kept_not_recorded_full",
    "Your saves were uploaded to the cloud, but the launcher couldn't record the upload on this "
    "computer because the disk that holds {folder} is full. Free some space there: the launcher "
    "records it at the next sync or when it closes. Should the conflict still show after that, "
    "choose to keep this computer's saves again; they are not uploaded twice."};
inline constexpr base::ErrorRow kept_not_recorded{
    "io", "kept_not_recorded",
    "Your saves were uploaded to the cloud, but the launcher couldn't record the upload on this "
    "computer: {reason}. It tries again at the next sync and when it closes. Should the "
    "conflict still show after that, choose to keep this computer's saves again; they are not "
    "uploaded twice."};
// A download that replaced the local saves, the rules of a game, or any other state the data
// disk refused: held and written at the next sync or at exit, which a kill would lose.
inline constexpr base::ErrorRow downloaded_not_recorded_full{
    "io", "downloaded_not_recorded_full",
    "The cloud save was downloaded, but the launcher couldn't record the download on this "
    "computer because the disk that holds {folder} is full. Free some space there before you "
    "close the launcher: it records the download at the next sync or when it closes."};
inline constexpr base::ErrorRow downloaded_not_recorded{
    "io", "downloaded_not_recorded",
    "The cloud save was downloaded, but the launcher couldn't record the download on this "
    "computer: {reason}. It tries again at the next sync and when it closes."};
inline constexpr base::ErrorRow rules_not_stored_full{
    "io", "rules_not_stored_full",
    "The game's cloud-save rules couldn't be stored on this computer because the disk that holds "
    "{folder} is full. Free some space there; until then the launcher uses them only while it "
    "runs."};
inline constexpr base::ErrorRow rules_not_stored{
    "io", "rules_not_stored",
    "The game's cloud-save rules couldn't be stored on this computer: {reason}. Until they are, "
    "the launcher uses them only while it runs."};
inline constexpr base::ErrorRow state_not_stored_full{
    "io", "state_not_stored_full",
    "The launcher couldn't record the state of this game's cloud saves on this computer because "
    "the disk that holds {folder} is full. Free some space there before you close the launcher: "
    "it records it at the next sync or when it closes."};
inline constexpr base::ErrorRow state_not_stored{
    "io", "state_not_stored",
    "The launcher couldn't record the state of this game's cloud saves on this computer: "
    "{reason}. It tries again at the next sync and when it closes."};
// The same at the launcher's exit, when nothing is tried again: the held state is lost with the
// process. They name the game, as the exit speaks for every game at once.
inline constexpr base::ErrorRow state_lost_full{
    "io", "state_lost_full",
    "The disk that holds {folder} is full, so the launcher couldn't record the state of the cloud "
    "saves of \"{game}\" on this computer before closing. That record is lost; the next sync "
    "compares your saves with the cloud again."};
inline constexpr base::ErrorRow state_lost{
    "io", "state_lost",
    "The launcher's data folder refused a write ({reason}), so the state of the cloud saves of "
    "\"{game}\" couldn't be recorded on this computer before closing. That record is lost; the "
    "next sync compares your saves with the cloud again."};
// The same when a sync still held the sync lock at exit (one waiting on a server or a save
// folder that doesn't answer): the exit doesn't wait for it.
inline constexpr base::ErrorRow state_lost_busy{
    "io", "state_lost_busy",
    "A cloud-save sync was still under way when the launcher closed, so the state of the cloud "
    "saves of \"{game}\" couldn't be recorded on this computer. That record is lost; the next "
    "sync compares your saves with the cloud again."};

// Replacing save files.
inline constexpr base::ErrorRow not_a_folder{"io", "not_a_folder", "{path} isn't a folder"};
inline constexpr base::ErrorRow not_a_file{"io", "not_a_file", "{path} isn't a file"};
inline constexpr base::ErrorRow reserved_name{
    "io", "reserved_name", "{path} is a name the launcher keeps for replacing save files"};
inline constexpr base::ErrorRow name_too_long{"io", "name_too_long", "{path}: {io text}"};
// A file in a new file's place that the backup taken for the replace doesn't hold: it came since.
inline constexpr base::ErrorRow not_backed_up{
    "io", "not_backed_up", "{path} appeared after the local saves were backed up"};
inline constexpr base::ErrorRow kept_local{
    "io", "kept_local",
    "The save files couldn't be written, so the local save was kept: {reason}."};
inline constexpr base::ErrorRow partly_replaced{
    "io", "partly_replaced",
    "The save files were only partly replaced: {reason}. The local save is put back before the "
    "next sync."};
inline constexpr base::ErrorRow left_half_replaced{
    "io", "left_half_replaced",
    "The save files in {root} were left half replaced and couldn't be put back: {reason}."};
inline constexpr base::ErrorRow journal_set_aside{
    "io", "journal_set_aside",
    "A replace of the save files in {root} was cut short and left a journal that can't be "
    "trusted, so nothing was put back or removed; what it left is kept in {kept}."};

inline constexpr base::ErrorRow all[] = {
    backup_failed,
    no_such_backup,
    unusable_template,
    bad_folder_name,
    too_large,
    too_many_files,
    unpackable_name,
    file_gone,
    file_unreadable,
    archive_not_written,
    archive_invalid,
    saves_disabled,
    download_mismatch,
    storage_refused,
    needs_server,
    no_conflict,
    slot_taken,
    not_a_folder,
    not_a_file,
    reserved_name,
    name_too_long,
    not_backed_up,
    kept_local,
    partly_replaced,
    left_half_replaced,
    journal_set_aside,
    not_recorded_full,
    not_recorded,
    kept_not_recorded_full,
    kept_not_recorded,
    downloaded_not_recorded_full,
    downloaded_not_recorded,
    rules_not_stored_full,
    rules_not_stored,
    state_not_stored_full,
    state_not_stored,
    state_lost_full,
    state_lost,
    state_lost_busy,
    root_missing,
    root_behind_dangling_link,
    root_dangling_link,
    root_elsewhere,
    no_cloud_save,
    root_not_answering,
    start_waits_for_folder,
    replaced_not_answering,
    replace_unsettled,
    put_back_waits,
    put_back_not_cleared,
};

}  // namespace saves::failures
