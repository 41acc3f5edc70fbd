// The refusals of a library folder that is not the one the launcher set up: its drive is not
// mounted, or another drive or folder stands at its path. They reach the page as the engine's
// "library" failure, whose sentence is the text alone.
#pragma once

#include "base/error_row.h"

namespace library_dirs::failures {

// A job's refusal. Adding the folder again while its drive is away is refused as well, so the
// way to use it as it is now is to take it out of the list first.
inline constexpr base::ErrorRow not_there{
    "library", "not_there",
    "The library folder {path} isn't there as it was when the launcher set it up; if it's on a "
    "drive that's not mounted, mount it and try again. To use the folder as it is now, take it "
    "out of your library folders (remove it, or if it's the default, make another folder the "
    "default) and then add it again."};
inline constexpr base::ErrorRow other_folder{
    "library", "other_folder",
    "The library folder {path} isn't the one the launcher set up there: another drive or folder "
    "stands in its place. Put the right one back and try again. To use the folder as it is now, "
    "add it again as a library folder."};
// Adding again while the drive is away would make the bare folder under it the library.
inline constexpr base::ErrorRow drive_away{
    "library", "drive_away",
    "The library folder {path} is on a drive that isn't mounted now, so it can't be added as it "
    "is; mount the drive and try again. To use the folder without its drive, remove it from your "
    "library folders and then add it."};

// The same for the default library folder, which leaves the list when another one is made the
// default.
inline constexpr base::ErrorRow drive_away_default{
    "library", "drive_away_default",
    "The library folder {path} is on a drive that isn't mounted now, so it can't be added as it "
    "is; mount the drive and try again. To use the folder without its drive, make another library "
    "folder the default and then add this one."};

// A folder whose drive or share stopped answering (a network share whose server went down, a
// hung FUSE drive): nothing was done there, and a job into it keeps its place to be tried again.
inline constexpr base::ErrorRow not_answering{
    "library", "not_answering",
    "The library folder {path} isn't answering: its drive or network share doesn't respond. "
    "Check that the drive is connected or the share's server is up, then try again."};

inline constexpr base::ErrorRow all[] = {not_there, other_folder, drive_away, drive_away_default,
                                         not_answering};

}  // namespace library_dirs::failures
