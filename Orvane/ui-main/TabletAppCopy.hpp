#pragma once

// The English texts that invite the user to get and use the tablet app; shown verbatim, never
// translated. A case is identified by its text.

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

enum class TabletAppCopy {
    sectionCaption,
    firstRunHeadline,
    firstRunStepInstall,
    firstRunStepStart,
    firstRunStepApprove,
    menuBarHint,
    qrCaption,
    link,
    qrAccessibilityLabel,
};

// Every case in declaration order.
const std::array<TabletAppCopy, 9>& allTabletAppCopies();

std::string_view text(TabletAppCopy copy);

// The case whose text equals `text` exactly.
std::optional<TabletAppCopy> tabletAppCopyFromText(std::string_view text);

} // namespace orvane
