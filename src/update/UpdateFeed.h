#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>

#include "config/BuildIdentity.h"
#include "support/Error.h"
#include "text/Catalogue.h"
#include "update/UpdateFramework.h"

namespace tallyglass {

// The namespace of the feed's own item elements (displayVersion, buildVersion).
inline constexpr std::string_view kUpdateFeedNamespace = "urn:tallyglass:update-feed:1";

// A feed that cannot be read: empty, not well-formed, not RSS 2.0, or an item lacking what it
// must carry.
class UpdateFeedError : public Error {
public:
    explicit UpdateFeedError(Catalogue::Worded text)
        : Error(std::move(text.english), std::move(text.translated)) {}
};

// Compares dotted numbers component by component as numbers (1.10 > 1.9; 1.3 == 1.3.0). Absent
// when either text is not a dotted number (digits separated by single dots).
std::optional<std::strong_ordering> compareDottedVersions(std::string_view left,
                                                          std::string_view right);

// The items of an RSS 2.0 update feed, in document order. Throws UpdateFeedError.
std::vector<UpdateItem> parseUpdateFeed(const QByteArray& document);

// The item with the greatest build version above the running build's, if any. A running build
// that is not a dotted number (a development build, "dev") compares display versions instead.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items,
                                       const BuildIdentity& running);

}  // namespace tallyglass
