/*
 * Turns the bytes of an RSS feed into update items and picks the one to offer. parseUpdateFeed()
 * streams through the XML once and passes each item element to readItem(), which throws for an
 * item it cannot use; the loop logs that and goes on. newestUpdate() relies on a rule readItem()
 * enforces, that an item's version is a dotted number. Versions are compared as digit strings and
 * not converted to integers, so long ones cannot overflow.
 */
#include "update/UpdateFeed.h"

#include <QDateTime>
#include <QUrl>
#include <QXmlStreamReader>

#include "support/Logging.h"
#include "support/Text.h"

namespace tallyglass {
namespace {

// Digit groups without their leading zeros, or nothing for text that is not a dotted number.
std::optional<std::vector<std::string_view>> dottedComponents(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "007.0.12" gives "7", ""
    // and "12"; empty text, "1..2" and "1." give nothing, because each has an empty group.
    std::vector<std::string_view> components;
    while (true) {
        const auto dot = text.find('.');
        std::string_view component = text.substr(0, dot);
        if (component.empty() ||
            component.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        const auto significant = component.find_first_not_of('0');
        // Zero becomes an empty view, the same value compareDottedVersions() uses for a component
        // that is not there.
        components.push_back(significant == std::string_view::npos ? std::string_view{}
                                                                   : component.substr(significant));
        if (dot == std::string_view::npos) {
            return components;
        }
        text.remove_prefix(dot + 1);
    }
}

using Catalogue::marked;
using Catalogue::worded;

// An item's fault: {position} counts the feed's items from 1, {value} is the feed's own text.
UpdateFeedError itemError(const char* pattern, int position, const std::string& value = {}) {
    return UpdateFeedError(
        worded(pattern, {{"position", std::to_string(position)}, {"value", value}}));
}

// Expects the reader on the item's start tag. The whole item is read before its values are
// checked, so when a check throws, the reader already stands at the item's end and the caller can
// go on with the next one.
UpdateItem readItem(QXmlStreamReader& reader, int position) {
    const QString feedNamespace =
        QString::fromUtf8(kUpdateFeedNamespace.data(), qsizetype(kUpdateFeedNamespace.size()));
    std::optional<QString> displayVersion, buildVersion, publishedAt, link;
    while (reader.readNextStartElement()) {
        // The two version elements must be in the feed's own namespace, the date and link in none.
        // A link element from another vocabulary, such as Atom, is therefore not mistaken for the
        // release page.
        const bool own = reader.namespaceUri() == feedNamespace;
        const bool plain = reader.namespaceUri().isEmpty();
        const auto name = reader.name();
        std::optional<QString>* target = nullptr;
        if (own && name == u"displayVersion") {
            target = &displayVersion;
        } else if (own && name == u"buildVersion") {
            target = &buildVersion;
        } else if (plain && name == u"pubDate") {
            target = &publishedAt;
        } else if (plain && name == u"link") {
            target = &link;
        }
        // The first occurrence of an element counts, even if it is empty. Repeats and unknown
        // elements are skipped whole; otherwise their children would be read as if they belonged
        // to the item.
        if (target == nullptr) {
            reader.skipCurrentElement();
        } else if (!*target) {
            *target = reader.readElementText().trimmed();
        } else {
            reader.skipCurrentElement();
        }
    }
    // A reader error concerns the document, not this item. The empty item returned is a
    // placeholder, which the caller discards after testing hasError() itself.
    if (reader.hasError()) {
        return {};
    }

    UpdateItem item;
    if (!displayVersion || displayVersion->isEmpty()) {
        // TRANSLATORS: {position} counts the feed's items from 1: "item 2".
        throw itemError(marked("The update feed's item {position} has no display version"),
                        position);
    }
    item.displayVersion = cleanedOutsideText(displayVersion->toStdString(), kOutsideNameLimit);
    if (!buildVersion || buildVersion->isEmpty()) {
        throw itemError(marked("The update feed's item {position} has no build version"), position);
    }
    // Kept as the feed wrote it, since this text is compared with other versions; a cleaned form
    // goes into the error message alone.
    item.version = buildVersion->toStdString();
    if (!dottedComponents(item.version)) {
        throw itemError(marked("The update feed's item {position} has a build version that is "
                               "not a dotted number: {value}"),
                        position, cleanedOutsideText(item.version, kOutsideNameLimit));
    }
    if (!publishedAt) {
        throw itemError(marked("The update feed's item {position} has no publication date"),
                        position);
    }
    const QDateTime date = QDateTime::fromString(*publishedAt, Qt::RFC2822Date);
    if (!date.isValid()) {
        throw itemError(marked("The update feed's item {position} has a publication date that is "
                               "not RFC 822: {value}"),
                        position,
                        cleanedOutsideText(publishedAt->toStdString(), kOutsideNameLimit));
    }
    // Stored as seconds since the epoch, so the offset is already applied: 12:00 +0200 and 10:00
    // +0000 on the same day give the same value.
    item.publishedAt = std::chrono::sys_seconds(std::chrono::seconds(date.toSecsSinceEpoch()));
    // Only https pages are opened: a feed must not be able to start other URL handlers.
    const QUrl page(link.value_or(QString()), QUrl::StrictMode);
    // A missing link has become an empty URL by now and fails here too, so it shares the error of
    // a link that is not https.
    if (!page.isValid() || page.scheme() != u"https" || page.host().isEmpty()) {
        throw itemError(marked("The update feed's item {position} has no https release page link"),
                        position);
    }
    item.releasePage = page.toString(QUrl::FullyEncoded).toStdString();
    return item;
}

UpdateFeedError notRss() {
    return UpdateFeedError(worded(marked("The update feed is not an RSS 2.0 document"), {}));
}

}  // namespace

std::optional<std::strong_ordering> compareDottedVersions(std::string_view left,
                                                          std::string_view right) {
    const auto a = dottedComponents(left);
    const auto b = dottedComponents(right);
    if (!a || !b) {
        return std::nullopt;
    }
    // Runs over the longer version and reads missing components as zero: for 1.3 against 1.3.0 the
    // third round compares two empty views and finds them equal.
    const size_t count = std::max(a->size(), b->size());
    for (size_t i = 0; i < count; ++i) {
        const std::string_view x = i < a->size() ? (*a)[i] : std::string_view{};
        const std::string_view y = i < b->size() ? (*b)[i] : std::string_view{};
        // Without leading zeros, a longer digit group is the greater number.
        if (auto order = x.size() <=> y.size(); order != 0) {
            return order;
        }
        // Between groups of equal length, text order is number order: "19" comes before "21". The
        // length test above has already settled pairs such as "10" and "9", which text order would
        // get wrong.
        if (auto order = x <=> y; order != 0) {
            return order;
        }
    }
    return std::strong_ordering::equal;
}

std::vector<UpdateItem> parseUpdateFeed(const QByteArray& document) {
    // Tested apart, since the XML reader would report an empty document as malformed.
    if (document.trimmed().isEmpty()) {
        throw UpdateFeedError(worded(marked("The update feed is empty"), {}));
    }
    QXmlStreamReader reader(document);
    std::vector<UpdateItem> items;
    // Kept while reading goes on and thrown at the end only if no item was accepted.
    std::optional<UpdateFeedError> firstRejected;
    bool sawChannel = false;
    if (reader.readNextStartElement()) {
        if (reader.name() != u"rss" || !reader.namespaceUri().isEmpty() ||
            reader.attributes().value(QStringLiteral("version")) != u"2.0") {
            throw notRss();
        }
        while (reader.readNextStartElement()) {
            // Only the first channel is read; a second one and other children of rss are skipped.
            if (reader.name() != u"channel" || sawChannel) {
                reader.skipCurrentElement();
                continue;
            }
            sawChannel = true;
            int position = 0;
            while (reader.readNextStartElement()) {
                if (reader.name() == u"item" && reader.namespaceUri().isEmpty()) {
                    // One malformed item must not hide a valid newer one: it is skipped.
                    try {
                        // The position is raised before readItem() can throw, so rejected items
                        // count too: if item 1 is skipped, the next is still called item 2 in
                        // messages.
                        auto item = readItem(reader, ++position);
                        // Leaves the loop without storing the placeholder; the error itself is
                        // thrown after the loops.
                        if (reader.hasError()) {
                            break;
                        }
                        items.push_back(std::move(item));
                    } catch (const UpdateFeedError& error) {
                        logger("Updates")->warn("Skipped an item of the update feed: {}",
                                                error.description());
                        if (!firstRejected) {
                            firstRejected = error;
                        }
                    }
                } else {
                    reader.skipCurrentElement();
                }
            }
        }
        // Read to the end, so that trailing garbage is an error too.
        while (!reader.atEnd()) {
            // atEnd() is also true after an error, so this stops on broken input as well.
            reader.readNext();
        }
    }
    // Comes before the channel test, so that broken XML is not reported as a wrong document type.
    // Items already read are given up: a feed cut off after two good items throws and returns
    // neither.
    if (reader.hasError()) {
        // TRANSLATORS: {reason} is the XML reader's, in English.
        throw UpdateFeedError(
            worded(marked("The update feed is not well-formed XML: {reason} (line {line})"),
                   {{"reason", reader.errorString().toStdString()},
                    {"line", std::to_string(reader.lineNumber())}}));
    }
    if (!sawChannel) {
        throw notRss();
    }
    // Nothing valid at all: the feed is broken, which is not the same as being up to date.
    if (items.empty() && firstRejected) {
        throw *firstRejected;
    }
    return items;
}

std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items,
                                       const BuildIdentity& running) {
    // Comparing the build with itself gives a result exactly when it is a dotted number, so this
    // serves as a format test.
    const bool numberedBuild = compareDottedVersions(running.build, running.build).has_value();
    const UpdateItem* newest = nullptr;
    for (const auto& item : items) {
        const auto order = numberedBuild
                               ? compareDottedVersions(item.version, running.build)
                               : compareDottedVersions(item.displayVersion, running.version);
        // No order means that one of the texts is not a dotted number, as a display version may
        // be; such an item is passed over, like one that is equal or older.
        if (!order || *order <= 0) {
            continue;
        }
        // Candidates are ranked by build version even when display versions admitted them. The
        // dereference needs items whose versions readItem() has checked. Of two equal versions,
        // the one earlier in the document stays.
        if (newest == nullptr || *compareDottedVersions(item.version, newest->version) > 0) {
            newest = &item;
        }
    }
    // Returns a copy, so the result does not depend on the lifetime of the list.
    return newest ? std::optional<UpdateItem>(*newest) : std::nullopt;
}

}  // namespace tallyglass
