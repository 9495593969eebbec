/*
 * Writes one assessment into an XMP sidecar as marked keywords, fields in the vtl namespace, a
 * rating and a colour label, and can later adapt or withdraw what it wrote. A merge first turns
 * the JSON result into a Tagging, which is where validation happens, then parses or creates the
 * document, strips earlier app keywords and fields, appends new ones and serializes. App keywords
 * are recognised by their leading marker and app fields by their namespace, so entries from
 * elsewhere stay in place. Edits happen on a tree local to each call, so an exception halfway
 * leaves the caller with no partial output.
 */
#include "vantrel/xmp_merge.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "vantrel/errors.h"
#include "vantrel/text.h"
#include "vantrel/xmp_document.h"

namespace vantrel {
namespace {

// The markers are both written and searched for: changing one would leave keywords already in
// sidecars unrecognised, and the next merge would add new ones beside them.
constexpr std::string_view FLAT_MARKER = "Vantrel: ";
constexpr std::string_view HIERARCHY_MARKER = "Vantrel|";

struct AppField {
  std::string name;
  std::string value;
};

// The photographer's marks as the sidecar spells them.
struct Marks {
  // Unset means that the merge leaves whatever xmp:Rating the sidecar holds; when set it is the
  // decimal text of -1 to 5.
  std::optional<std::string> rating;
  std::optional<std::string> label;
};

// Everything a merge writes for one assessment, worked out before the document is touched.
struct Tagging {
  std::string focus;
  // Held without a marker and in writing order, focus and blur first; the same list feeds both the
  // flat and the hierarchical keywords.
  std::vector<std::string> labels;
  // Each entry becomes one vtl element, appended in this order.
  std::vector<AppField> fields;
  Marks marks;
};

// Both comparisons are exact, including letter case. The public functions that take these
// arguments call this first, so a bad argument fails before any XMP is parsed.
void check_profile_and_policy(std::string_view profile, std::string_view label_policy) {
  if (profile != STANDARD_PROFILE && profile != CAPTURE_ONE_PROFILE) {
    throw MetadataError("Export profile must be standard or capture_one");
  }
  if (label_policy != PRESERVE_LABEL && label_policy != REPLACE_LABEL) {
    throw MetadataError("Label policy must be preserve or replace");
  }
}

// Returns null both for a missing member and for one that is not a string. The pointer refers into
// `object`, so it holds only while that object lives unchanged.
const std::string* text_member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

bool is_blank_text(std::string_view value) { return trim_whitespace(value).empty(); }

// Turns the two known "Word: " starts into a parent level, dropping the colon and space:
// "Decision: Keep" becomes "Decision|Keep". Other labels come back unchanged and form a single
// level under the marker.
std::string hierarchical(const std::string& label) {
  for (std::string_view start : {std::string_view("Decision: "), std::string_view("Content: ")}) {
    if (label.starts_with(start)) {
      return std::string(start.substr(0, start.size() - 2)) + "|" + label.substr(start.size());
    }
  }
  return label;
}

// A missing or null "marks" gives two unset values, while an unknown key or a wrong type throws. A
// rating must be a JSON integer, so 3 becomes "3" but 3.0 is refused.
Marks marks_of(const Json& result) {
  const auto found = result.find("marks");
  if (found == result.end() || found->is_null()) return {};
  const Json& marks = *found;
  auto refuse = [] {
    throw MetadataError("Marks must hold a rating from -1 to 5 and a supported color label");
  };
  if (!marks.is_object()) refuse();
  Marks parsed;
  for (const auto& [key, value] : marks.items()) {
    if (key == "rating") {
      if (!value.is_number_integer() || value.get<int64_t>() < -1 || value.get<int64_t>() > 5) {
        refuse();
      }
      parsed.rating = std::to_string(value.get<int64_t>());
    } else if (key == "label") {
      if (!value.is_string() ||
          std::find(MARK_LABELS.begin(), MARK_LABELS.end(), value.get_ref<const std::string&>()) ==
              MARK_LABELS.end()) {
        refuse();
      }
      parsed.label = value.get<std::string>();
    } else {
      refuse();
    }
  }
  return parsed;
}

// Checks the whole result and derives all that a merge writes, without seeing the document, so a
// refused assessment fails before any XMP is parsed. Required members are tested first, then
// labels are built, then fields, and last the finished text is checked for characters XML cannot
// hold.
Tagging tagging_of(const Json& result) {
  if (!result.is_object()) throw MetadataError("A validated assessment object is required");
  const auto error = result.find("error");
  const std::string* status = text_member(result, "status");
  if ((error != result.end() && truthy(*error)) ||
      (status != nullptr && (*status == "error" || *status == "pending" || *status == "skipped"))) {
    throw MetadataError("Skipped or failed assessments cannot receive focus tags");
  }
  const std::string* focus = text_member(result, "focus");
  const std::string* blur = text_member(result, "blur_type");
  if (focus == nullptr || !FOCUS_LABELS.contains(*focus) || blur == nullptr ||
      !BLUR_LABELS.contains(*blur)) {
    throw MetadataError("A valid focus and blur_type assessment is required");
  }
  for (std::string_view key : {"model", "prompt_version", "assessed_at", "reason"}) {
    const std::string* value = text_member(result, key);
    if (value == nullptr || is_blank_text(*value)) {
      throw MetadataError("Assessment is missing " + std::string(key));
    }
  }
  const auto subjects = result.find("subjects");
  if (subjects == result.end() || !subjects->is_array()) {
    throw MetadataError("Assessment subjects must be a list");
  }
  // A null override counts as none. One that is present but not an object leaves `decision` null
  // and so fails the check below, which lets later code dereference `decision` whenever
  // `has_override` is true.
  const auto found_override = result.find("override");
  const bool has_override = found_override != result.end() && !found_override->is_null();
  const std::string* decision = has_override && found_override->is_object()
                                    ? text_member(*found_override, "decision")
                                    : nullptr;
  if (has_override && (decision == nullptr ||
                       (*decision != "keep" && *decision != "review" && *decision != "reject"))) {
    throw MetadataError("Override must contain a keep, review, or reject decision");
  }
  const auto found_keywords = result.find("keywords");
  // A missing list is treated as empty, but an explicit null is not an array and is refused.
  const Json keywords = found_keywords == result.end() ? Json::array() : *found_keywords;
  if (!keywords.is_array() ||
      std::any_of(keywords.begin(), keywords.end(), [](const Json& k) { return !k.is_string(); })) {
    throw MetadataError("Assessment keywords must be a list of strings");
  }

  Tagging tagging{.focus = *focus, .marks = marks_of(result)};
  std::vector<std::string>& labels = tagging.labels;
  labels = {FOCUS_LABELS.at(*focus), BLUR_LABELS.at(*blur)};
  if (has_override) {
    std::string word = *decision;
    // The check above admits only three lower-case ASCII words, so this arithmetic holds: "keep"
    // becomes "Keep" and the label "Decision: Keep".
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    labels.push_back("Reviewed by you");
    labels.push_back("Decision: " + word);
  }
  const auto review_reason = result.find("review_reason");
  const bool wants_review = review_reason != result.end() && truthy(*review_reason);
  // An override suppresses this label because the decision has been made, and so does an
  // "uncertain" focus; the review reason itself is still stored as a field in both cases.
  if (*focus != "uncertain" && wants_review && !has_override) labels.push_back("Needs review");
  // Seeded with the labels so far, then extended by each keyword, so duplicates are dropped
  // regardless of letter case and the first spelling wins: "Sea" followed by "SEA" gives one
  // "Content: Sea".
  std::set<std::string> seen;
  for (const std::string& label : labels) seen.insert(case_fold(label));
  for (const Json& keyword : keywords) {
    std::string cleaned = collapse_whitespace(keyword.get_ref<const std::string&>());
    // The bar separates levels in the hierarchical form, so one inside a keyword would create an
    // extra level. "Sea|Coast" becomes "Content: Sea/Coast" and is later written as
    // "Vantrel|Content|Sea/Coast". The "keywords" field below keeps the spelling as received.
    std::replace(cleaned.begin(), cleaned.end(), '|', '/');
    if (cleaned.empty()) continue;
    std::string label = "Content: " + cleaned;
    if (seen.insert(case_fold(label)).second) labels.push_back(std::move(label));
  }

  auto add = [&](std::string name, std::string value) {
    tagging.fields.push_back({std::move(name), std::move(value)});
  };
  for (std::string_view key : {"model", "prompt_version", "assessed_at"}) {
    add(std::string(key), *text_member(result, key));
  }
  add("focus", *focus);
  add("blur_type", *blur);
  add("reason", *text_member(result, "reason"));
  add("subjects", json_text(*subjects));
  add("keywords", json_text(keywords));
  // The field is written even when there is no reason, with empty text for a missing or null
  // member; a value that is not a string is stored as JSON text.
  std::string review_text;
  if (review_reason != result.end() && !review_reason->is_null()) {
    review_text =
        review_reason->is_string() ? review_reason->get<std::string>() : json_text(*review_reason);
  }
  add("review_reason", review_text);
  if (has_override) {
    add("override", json_text(*found_override));
    add("decision", *decision);
  }
  Json details = Json::object();
  // Members outside this set are gathered into "assessment_details" so that they are not lost.
  // "error", "status" and "sidecars" are listed though no field carries them, which keeps them out
  // of the sidecar; "marks" is listed because it goes to xmp:Rating and xmp:Label. A new member
  // given its own field must be added here or it is stored twice.
  static const std::set<std::string, std::less<>> written = {
      "model",    "prompt_version", "assessed_at", "focus", "blur_type", "reason",   "subjects",
      "keywords", "review_reason",  "override",    "error", "status",    "sidecars", "marks"};
  for (const auto& [key, value] : result.items()) {
    if (!written.contains(key)) details[key] = value;
  }
  if (!details.empty()) add("assessment_details", json_text(details));

  // Only labels and field values need the check: field names are fixed above, and marks are
  // limited to small integers and the supported labels.
  for (const std::string& label : labels) {
    if (has_unrepresentable_character(label)) {
      throw MetadataError("Assessment contains a character XML cannot represent");
    }
  }
  for (const AppField& field : tagging.fields) {
    if (has_unrepresentable_character(field.value)) {
      throw MetadataError("Assessment contains a character XML cannot represent");
    }
  }
  return tagging;
}

// rdf:Alt is not accepted: replace_app_keywords refuses it, and the removal functions pass over
// it.
bool is_array(const xmlNode* node) {
  return is_named(node, RDF_NS, "Bag") || is_named(node, RDF_NS, "Seq");
}

// Removes the items of `array` that hold only text starting with `marker`; returns how many.
int remove_marked_items(xmlNodePtr array, std::string_view marker) {
  // element_children returns a separate list, so unlinking and freeing an item does not disturb
  // the walk. An rdf:li with nested elements or a comment is kept even if its text starts with the
  // marker.
  int removed = 0;
  for (xmlNodePtr item : element_children(array)) {
    if (is_named(item, RDF_NS, "li") && holds_only_text(item) &&
        text_of(item).starts_with(marker)) {
      remove_node(item);
      ++removed;
    }
  }
  return removed;
}

// Describes one keyword list, so that the flat and hierarchical forms share the same replacement
// and removal code.
struct KeywordProperty {
  std::string_view uri;
  std::string_view key;
  std::string_view local;
  std::string_view marker;  // as written; matched without its trailing space
  bool hierarchical;
};
constexpr KeywordProperty FLAT_KEYWORDS{DC_NS, "dc", "subject", FLAT_MARKER, false};
constexpr KeywordProperty HIERARCHY_KEYWORDS{LR_NS, "lr", "hierarchicalSubject", HIERARCHY_MARKER,
                                             true};

// Drops one trailing space, so "Vantrel: " is matched as "Vantrel:" and an item whose space was
// lost is still recognised. "Vantrel|" has none and stays as it is.
std::string matched_marker(const KeywordProperty& property) {
  std::string marker(property.marker);
  if (marker.ends_with(' ')) marker.pop_back();
  return marker;
}

// Takes the app's items out of every matching array and appends the new labels to the first one,
// so repeated merges do not pile up and other keywords keep their place. Both loops that can
// refuse the existing layout finish before this function changes the tree.
void replace_app_keywords(XmpDocument& doc, const KeywordProperty& property,
                          const std::vector<std::string>& labels) {
  const std::string name = std::string(property.key) + ":" + std::string(property.local);
  const std::vector<xmlNodePtr> main = doc.main_descriptions();
  std::vector<xmlNodePtr> containers;
  for (xmlNodePtr description : main) {
    // RDF lets a property be written as an attribute of its description, but that form holds a
    // single string and has no array to append to.
    for (xmlAttr* attribute = description->properties; attribute; attribute = attribute->next) {
      if (is_named(attribute, property.uri, property.local)) {
        throw MetadataError("Existing " + name + " uses an unsupported scalar representation");
      }
    }
  }
  for (xmlNodePtr description : main) {
    for (xmlNodePtr element : element_children(description)) {
      if (!is_named(element, property.uri, property.local)) continue;
      const std::vector<xmlNodePtr> arrays = element_children(element);
      // Exactly one Bag or Seq is required; an empty property element, plain text or two arrays
      // are refused rather than rewritten.
      if (arrays.size() != 1 || !is_array(arrays.front())) {
        throw MetadataError("Existing " + name + " is not a supported keyword array");
      }
      containers.push_back(arrays.front());
    }
  }
  // Neither a description nor the property needs to exist: first_main_description adds the former
  // if needed, and the property with its empty rdf:Bag is built here.
  if (containers.empty()) {
    xmlNodePtr description = doc.first_main_description();
    xmlNodePtr element = append_element(
        description, namespace_for(description, property.uri, property.key), property.local);
    containers.push_back(append_element(element, namespace_for(element, RDF_NS, "rdf"), "Bag"));
  }
  const std::string marker = matched_marker(property);
  // Every array is cleared, not just the first, or old labels in a second description would
  // survive beside the new ones.
  for (xmlNodePtr container : containers) remove_marked_items(container, marker);
  xmlNsPtr rdf = namespace_for(containers.front(), RDF_NS, "rdf");
  for (const std::string& label : labels) {
    const std::string item =
        std::string(property.marker) + (property.hierarchical ? hierarchical(label) : label);
    append_element(containers.front(), rdf, "li", &item);
  }
}

// Takes this program's flat keywords out of every main description; true when any went.
bool remove_app_flat_keywords(XmpDocument& doc) {
  // Unlike replace_app_keywords, this does not throw on scalar forms: an attribute or plain-text
  // element is removed when it starts with the marker and left alone otherwise.
  const std::string marker = matched_marker(FLAT_KEYWORDS);
  bool changed = false;
  for (xmlNodePtr description : doc.main_descriptions()) {
    for (xmlAttr* attribute = description->properties; attribute;) {
      // Read before the attribute may be freed by xmlRemoveProp, after which its `next` can no
      // longer be used.
      xmlAttr* next = attribute->next;
      if (is_named(attribute, DC_NS, "subject")) {
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
        const bool ours = value != nullptr &&
                          std::string_view(reinterpret_cast<char*>(value)).starts_with(marker);
        // xmlNodeGetContent returns an allocated copy that the caller must free, so `ours` is
        // worked out before this line.
        xmlFree(value);
        if (ours) {
          xmlRemoveProp(attribute);
          changed = true;
        }
      }
      attribute = next;
    }
    for (xmlNodePtr element : element_children(description)) {
      if (!is_named(element, DC_NS, "subject")) continue;
      const std::vector<xmlNodePtr> children = element_children(element);
      int removed = 0;
      bool has_array = false;
      for (xmlNodePtr child : children) {
        if (!is_array(child)) continue;
        has_array = true;
        removed += remove_marked_items(child, marker);
      }
      if (!has_array) {
        if (holds_only_text(element) && text_of(element).starts_with(marker) &&
            has_only_declarations(element)) {
          remove_node(element);
          changed = true;
        }
        continue;
      }
      // A property from which nothing was taken is left alone, even if its array was already
      // empty.
      if (removed == 0) continue;
      changed = true;
      auto only_blank_text = [](const xmlNode* node) {
        for (const xmlNode* child = node->children; child; child = child->next) {
          if (!is_blank(child)) return false;
        }
        return true;
      };
      // The array may go only if it is the sole child element, carries no attributes of its own
      // and has nothing but white space left. A remaining keyword or a comment keeps it.
      const bool emptied = children.size() == 1 && has_only_declarations(children.front()) &&
                           only_blank_text(children.front());
      bool only_array = true;
      // element_children lists elements only, so this walks the raw children to find a comment or
      // stray text beside the array, which would be lost if the property were removed.
      for (const xmlNode* child = element->children; child; child = child->next) {
        if (child != children.front() && !is_blank(child)) only_array = false;
      }
      if (emptied && only_array && has_only_declarations(element)) remove_node(element);
    }
  }
  return changed;
}

// Removes every app field of the main descriptions; true when any went.
bool remove_app_fields(XmpDocument& doc) {
  // Matches on the namespace address, not the prefix, and covers both attributes and elements. A
  // merge runs this before writing, so a field that the new result no longer has, such as
  // "decision" after an override is withdrawn, does not linger.
  bool changed = false;
  for (xmlNodePtr description : doc.main_descriptions()) {
    for (xmlAttr* attribute = description->properties; attribute;) {
      xmlAttr* next = attribute->next;
      if (attribute->ns != nullptr && xmlStrEqual(attribute->ns->href, BAD_CAST VTL_NS.data())) {
        xmlRemoveProp(attribute);
        changed = true;
      }
      attribute = next;
    }
    for (xmlNodePtr element : element_children(description)) {
      if (element->ns != nullptr && xmlStrEqual(element->ns->href, BAD_CAST VTL_NS.data())) {
        remove_node(element);
        changed = true;
      }
    }
  }
  return changed;
}

// No focus and "unassessed" both pass, since neither leads to a colour; any other word must have
// an entry in FOCUS_COLORS.
void check_focus(std::optional<std::string_view> focus) {
  if (focus && *focus != "unassessed" && !FOCUS_COLORS.contains(*focus)) {
    throw MetadataError("A valid focus is required for a color label");
  }
}

// Every `xmp:{local}` of the main descriptions, as attributes and as elements.
struct XmpProperty {
  std::vector<xmlAttr*> attributes;
  std::vector<xmlNodePtr> elements;
  bool empty() const { return attributes.empty() && elements.empty(); }
};

XmpProperty xmp_property(XmpDocument& doc, std::string_view local) {
  XmpProperty found;
  for (xmlNodePtr description : doc.main_descriptions()) {
    for (xmlAttr* attribute = description->properties; attribute; attribute = attribute->next) {
      if (is_named(attribute, XMP_NS, local)) found.attributes.push_back(attribute);
    }
    for (xmlNodePtr element : element_children(description)) {
      if (is_named(element, XMP_NS, local)) found.elements.push_back(element);
    }
  }
  return found;
}

// Makes `value` the one `xmp:{local}` of the main descriptions, leaving a single one that
// already holds it where it is; true when anything changed.
bool set_xmp_text(XmpDocument& doc, std::string_view local, const std::string& value) {
  const XmpProperty existing = xmp_property(doc, local);
  // All elements are checked before the first removal. An xml:lang attribute is tolerated, but any
  // other attribute or nested content is refused, since replacing the element would discard it.
  for (xmlNodePtr element : existing.elements) {
    if (!holds_only_text(element) || !has_only_declarations(element, true)) {
      throw MetadataError("Existing xmp:" + std::string(local) + " is not a supported text value");
    }
  }
  if (existing.attributes.size() + existing.elements.size() == 1) {
    // xmlAttr and xmlNode begin with the same fields, children included, which is what makes this
    // cast usable with text_of.
    xmlNodePtr only = existing.elements.empty()
                          ? reinterpret_cast<xmlNodePtr>(existing.attributes.front())
                          : existing.elements.front();
    if (text_of(only) == value) return false;
  }
  // Reached when the value is missing, different or repeated. With xmp:Rating="3" as an attribute
  // and a new value "4", the attribute goes and one element holding 4 is appended; two copies that
  // both hold "4" are also reduced to one.
  for (xmlAttr* attribute : existing.attributes) xmlRemoveProp(attribute);
  for (xmlNodePtr element : existing.elements) remove_node(element);
  xmlNodePtr description = doc.first_main_description();
  append_element(description, namespace_for(description, XMP_NS, "xmp"), local, &value);
  return true;
}

// Sets `xmp:Label` to the colour of `focus` under `label_policy`; true when it changed.
bool set_focus_color(XmpDocument& doc, std::optional<std::string_view> focus,
                     std::string_view label_policy) {
  check_focus(focus);
  if (!focus || *focus == "unassessed") return false;
  // Any existing label counts, even an empty one, and it is not inspected, so an unusual form does
  // not throw here as it would in set_xmp_text.
  if (label_policy == PRESERVE_LABEL && !xmp_property(doc, "Label").empty()) return false;
  return set_xmp_text(doc, "Label", FOCUS_COLORS.find(*focus)->second);
}

// Only an absent original starts a new document; an empty one still goes to the parser.
XmpDocument parse_or_create(std::optional<std::string_view> original) {
  return original ? XmpDocument::parse(*original) : XmpDocument::create();
}

}  // namespace

// Runs the full validation, so it throws for the same results that a merge would refuse. The
// labels come without their markers.
std::vector<std::string> assessment_labels(const Json& result) { return tagging_of(result).labels; }

// Needs only valid marks, not a complete assessment; a value that is not an object gives no label,
// while malformed marks still throw.
std::optional<std::string> marked_label(const Json& result) {
  return result.is_object() ? marks_of(result).label : std::nullopt;
}

std::string merge_sidecar_bytes(std::optional<std::string_view> original, const Json& result,
                                std::string_view profile, std::string_view label_policy) {
  check_profile_and_policy(profile, label_policy);
  const Tagging tagging = tagging_of(result);
  XmpDocument doc = parse_or_create(original);
  const bool capture_one = profile == CAPTURE_ONE_PROFILE;
  if (capture_one) {
    remove_app_flat_keywords(doc);
  } else {
    replace_app_keywords(doc, FLAT_KEYWORDS, tagging.labels);
  }
  replace_app_keywords(doc, HIERARCHY_KEYWORDS, tagging.labels);
  // Must come before the loop that appends the new fields, which would otherwise be removed as
  // well.
  remove_app_fields(doc);
  if (tagging.marks.rating) set_xmp_text(doc, "Rating", *tagging.marks.rating);
  // A label chosen in the marks is written under either profile and regardless of the label
  // policy. The focus colour is a fallback for the capture_one profile only.
  if (tagging.marks.label) {
    set_xmp_text(doc, "Label", *tagging.marks.label);
  } else if (capture_one) {
    set_focus_color(doc, tagging.focus, label_policy);
  }
  xmlNodePtr description = doc.first_main_description();
  xmlNsPtr vtl = namespace_for(description, VTL_NS, "vtl");
  for (const AppField& field : tagging.fields) {
    append_element(description, vtl, field.name, &field.value);
  }
  return doc.serialized();
}

std::string reformat_sidecar_bytes(std::optional<std::string_view> original,
                                   std::optional<std::string_view> focus, std::string_view profile,
                                   std::string_view label_policy) {
  check_profile_and_policy(profile, label_policy);
  if (!original) throw MetadataError("Existing XMP must be bytes");
  check_focus(focus);
  // Returned without parsing, so malformed XMP is not reported on this path.
  if (!focus || *focus == "unassessed") return std::string(*original);
  XmpDocument doc = XmpDocument::parse(*original);
  // The document has been parsed by now, so invalid XMP throws even though this profile changes
  // nothing.
  if (profile != CAPTURE_ONE_PROFILE) return std::string(*original);
  // The two edits are separate statements because joining the calls with || would skip the colour
  // whenever keywords were removed. If neither changes anything, the original bytes are returned
  // instead of a reserialized equivalent.
  const bool removed = remove_app_flat_keywords(doc);
  const bool colored = set_focus_color(doc, focus, label_policy);
  return removed || colored ? doc.serialized() : std::string(*original);
}

// Withdraws the app's fields and its marked items from both keyword lists. Rating and label stay,
// as do arrays left empty and scalar keyword forms, and a sidecar with nothing to remove comes
// back byte for byte.
std::string invalidated_sidecar_bytes(std::string_view original) {
  XmpDocument doc = XmpDocument::parse(original);
  bool changed = remove_app_fields(doc);
  for (const KeywordProperty& property : {FLAT_KEYWORDS, HIERARCHY_KEYWORDS}) {
    const std::string marker = matched_marker(property);
    for (xmlNodePtr description : doc.main_descriptions()) {
      for (xmlNodePtr element : element_children(description)) {
        if (!is_named(element, property.uri, property.local)) continue;
        for (xmlNodePtr array : element_children(element)) {
          if (is_array(array) && remove_marked_items(array, marker) > 0) changed = true;
        }
      }
    }
  }
  return changed ? doc.serialized() : std::string(original);
}

}  // namespace vantrel
