// tovrin-engine's verify command, apart from the driver so that the driver does not compile
// the file checks.
#include "verify.h"

#include "fetch/control.h"
#include "install/check.h"
#include "install/state.h"

namespace engine_cli {

using download::DownloadError;

std::expected<VerifyReport, DownloadError> verify(const std::filesystem::path& game,
                                                  const std::optional<std::string>& slug,
                                                  unsigned threads) {
    const auto& keys = install::production_keys();
    auto loaded = install::state::read(keys, game, slug.value_or(game.filename().string()));
    // Without a slug, the folder may be named otherwise (a bench copy): the state names its game.
    if (!slug && !loaded) {
        if (const auto* other = loaded.error().get_if<DownloadError::StateOfOtherGame>()) {
            loaded = install::state::read(keys, game, other->slug);
        }
    }
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    auto opened = install::open_game(game, false);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const auto& files = loaded->manifest.files;
    const download::JobControl control;
    auto checked = install::check_files(opened->game, files, control, {threads, {}});
    if (!checked) {
        return std::unexpected(checked.error());
    }
    VerifyReport result{loaded->manifest.buildId, {}, files.size()};
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!(*checked)[i].right()) {
            result.damaged.push_back(files[i].path);
        }
    }
    return result;
}

}  // namespace engine_cli
