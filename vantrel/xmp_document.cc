/*
 * Reads, edits and writes XMP packets as libxml2 trees. XmpDocument::parse screens the raw bytes,
 * parses them and insists on a single rdf:RDF element, while create builds an empty packet; both
 * yield a document that remembers its RDF node. Callers then pick a Description and change it
 * through the free helpers, which keep namespace prefixes and indentation in the style already
 * present. serialized reads its own output back before returning it, so a tree that would not
 * parse again ends in an exception instead of bytes.
 */
#include "vantrel/xmp_document.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <cctype>
#include <climits>

#include "vantrel/errors.h"
#include "vantrel/text.h"

namespace vantrel {
namespace {

// Only the pointer survives the conversion, not the length: where libxml2 expects a terminated
// string, pass a literal or a std::string that outlives the call.
const xmlChar* xml(std::string_view text) { return reinterpret_cast<const xmlChar*>(text.data()); }

std::string text(const xmlChar* value) {
  return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
}

// A null value equals nothing, not even an empty expected text, although text() turns null into an
// empty string.
bool equal(const xmlChar* value, std::string_view expected) {
  return value != nullptr && text(value) == expected;
}

// Text that is compared against a null-terminated xmlChar must itself end in a NUL.
std::string terminated(std::string_view value) { return std::string(value); }

// Any "<!" + optional white space + DOCTYPE or ENTITY, in any letter case, even inside a
// comment or CDATA: looking for it in the bytes is simpler and safer than trusting the parser.
bool declares_dtd_or_entity(std::string_view bytes) {
  for (size_t at = bytes.find("<!"); at != std::string_view::npos; at = bytes.find("<!", at + 1)) {
    size_t next = at + 2;
    while (next < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[next]))) ++next;
    for (std::string_view word : {std::string_view("DOCTYPE"), std::string_view("ENTITY")}) {
      // The "<!" match guarantees that next is at most the size, so the subtraction cannot wrap; a
      // word that no longer fits is skipped.
      if (bytes.size() - next < word.size()) continue;
      bool same = true;
      for (size_t i = 0; i < word.size() && same; ++i) {
        same = std::toupper(static_cast<unsigned char>(bytes[next + i])) == word[i];
      }
      if (same) return true;
    }
  }
  return false;
}

// Reads well-formed UTF-8 XML without network access or entity substitution. Returns the
// document, or null with the parser's description of the first fault in `fault`. A prefix used
// without a declaration is a fault too: the parser keeps such an element unbound, and a merge
// that declared the prefix would silently bind it on the next read.
xmlDocPtr read_xml(std::string_view bytes, std::string& fault) {
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (context == nullptr) throw std::bad_alloc();
  // The declared encoding is ignored in favour of UTF-8, so no other encoding can hide a
  // declaration from the byte check above. Inputs are already bounded at 32 MiB, which the
  // parser's own default limits would refuse for long text runs.
  xmlDocPtr doc =
      xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                            XML_PARSE_NOCDATA | XML_PARSE_HUGE);
  // A namespace fault can leave a document that is otherwise well-formed, so a non-null result
  // alone is not enough, and a rejected tree has to be freed here.
  if (doc == nullptr || !context->wellFormed || !context->nsWellFormed) {
    const xmlError* error = xmlCtxtGetLastError(context);
    // The error belongs to the context, so its text is copied before the context is freed;
    // trimming removes the line feed that libxml2 puts at the end of its messages.
    fault = error != nullptr && error->message != nullptr ? trim_whitespace(error->message)
                                                          : "the document is not well-formed";
    if (error != nullptr && error->line > 0) fault += " (line " + std::to_string(error->line) + ")";
    if (doc != nullptr) xmlFreeDoc(doc);
    doc = nullptr;
  }
  xmlFreeParserCtxt(context);
  return doc;
}

// Descends into RDF elements as well, so an RDF nested in another one counts separately and makes
// parse refuse the file.
void collect_rdf(xmlNodePtr node, std::vector<xmlNodePtr>& found) {
  for (xmlNodePtr child = node; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (is_named(child, RDF_NS, "RDF")) found.push_back(child);
    collect_rdf(child->children, found);
  }
}

// A second check, on the parsed tree, that does not depend on the byte search done before parsing.
bool has_document_type(xmlDocPtr doc) {
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) return true;
  for (xmlNodePtr node = doc->children; node != nullptr; node = node->next) {
    if (node->type == XML_DTD_NODE || node->type == XML_DOCUMENT_TYPE_NODE) return true;
  }
  return false;
}

// The prefixes bound to `uri` anywhere in the tree under `node`, in document order.
void prefixes_bound_to(const xmlNode* node, std::string_view uri, std::vector<std::string>& found) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      // Default declarations have no prefix and are passed over, because an attribute cannot take
      // its namespace from one.
      if (ns->prefix != nullptr && equal(ns->href, uri)) found.push_back(text(ns->prefix));
    }
    prefixes_bound_to(node->children, uri, found);
  }
}

}  // namespace

// Null gives false, so callers may pass a missing sibling or last child unchecked. Only the four
// white space characters of XML count as blank, and an empty text node does too.
bool is_blank(const xmlNode* node) {
  return node != nullptr && node->type == XML_TEXT_NODE &&
         text(node->content).find_first_not_of(" \t\r\n") == std::string::npos;
}

// Compares the namespace URI rather than the prefix, so a file may bind any prefix it likes; an
// element without a namespace does not match.
bool is_named(const xmlNode* node, std::string_view uri, std::string_view local) {
  return node != nullptr && node->ns != nullptr && equal(node->ns->href, uri) &&
         equal(node->name, local);
}

bool is_named(const xmlAttr* attribute, std::string_view uri, std::string_view local) {
  return attribute != nullptr && attribute->ns != nullptr && equal(attribute->ns->href, uri) &&
         equal(attribute->name, local);
}

std::vector<xmlNodePtr> element_children(const xmlNode* node) {
  std::vector<xmlNodePtr> children;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  }
  return children;
}

// An element without children passes; a comment or a child element makes it fail.
bool holds_only_text(const xmlNode* node) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) return false;
  }
  return true;
}

// Joins the direct text pieces only, as a comment can split them: a, a comment, then b gives "ab".
// Text inside child elements is left out.
std::string text_of(const xmlNode* node) {
  std::string joined;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      joined += text(child->content);
    }
  }
  return joined;
}

// libxml2 keeps namespace declarations in nsDef, not among the properties, so this loop sees real
// attributes only. With xml_allowed, attributes such as xml:lang are accepted as well.
bool has_only_declarations(const xmlNode* node, bool xml_allowed) {
  for (const xmlAttr* attribute = node->properties; attribute != nullptr;
       attribute = attribute->next) {
    if (!xml_allowed || attribute->ns == nullptr || !equal(attribute->ns->href, XML_NS)) {
      return false;
    }
  }
  return true;
}

xmlNsPtr namespace_for(xmlNodePtr element, std::string_view uri, std::string_view preferred) {
  const std::string href = terminated(uri);
  xmlNsPtr in_scope = xmlSearchNsByHref(element->doc, element, xml(href));
  // A default namespace would do for an element but not for an attribute, so only a binding with a
  // prefix is reused.
  if (in_scope != nullptr && in_scope->prefix != nullptr) return in_scope;

  std::vector<std::string> candidates;
  prefixes_bound_to(xmlDocGetRootElement(element->doc), uri, candidates);
  candidates.emplace_back(preferred);
  for (int suffix = 1;; ++suffix) {
    for (const std::string& prefix : candidates) {
      // Prefixes the document already uses for the URI come first, then the preferred one. A
      // prefix bound to another URI in this scope is passed over, since redeclaring it would
      // change the meaning of names beneath the element. If "app" is taken, "app1" is tried next,
      // then "app2".
      xmlNsPtr bound = xmlSearchNs(element->doc, element, xml(prefix));
      if (bound == nullptr) return xmlNewNs(element, xml(href), xml(prefix));
      if (equal(bound->href, uri)) return bound;
    }
    candidates = {std::string(preferred) + std::to_string(suffix)};
  }
}

xmlNodePtr append_element(xmlNodePtr parent, xmlNsPtr ns, std::string_view name,
                          const std::string* value) {
  const std::string local = terminated(name);
  xmlNodePtr child = xmlNewDocNode(parent->doc, ns, xml(local), nullptr);
  // The value is added as literal text, so "&" or "<" in it needs no escaping by the caller; the
  // writer escapes it. A null value leaves the element empty.
  if (value != nullptr) xmlNodeAddContentLen(child, xml(*value), static_cast<int>(value->size()));
  xmlNodePtr closing = parent->last;
  // An empty parent, or one whose last child is not white space, has no layout to follow, so the
  // child simply goes last.
  if (!is_blank(closing)) return xmlAddChild(parent, child);
  // Indent like the last element, or one step (two spaces, as the writer does) deeper than
  // the closing white space when there is none.
  std::string indent = text(closing->content) + "  ";
  // With children "\n  ", a, "\n", the indent becomes "\n  " from before a, and the result is "\n
  // ", a, "\n  ", child, "\n". The closing tag keeps its own indentation.
  for (xmlNodePtr sibling = closing->prev; sibling != nullptr; sibling = sibling->prev) {
    if (sibling->type != XML_ELEMENT_NODE) continue;
    if (is_blank(sibling->prev)) indent = text(sibling->prev->content);
    break;
  }
  // Linked by hand: libxml2 would merge a new text node into the closing white space.
  xmlNodePtr spacing = xmlNewDocTextLen(parent->doc, xml(indent), static_cast<int>(indent.size()));
  spacing->parent = parent;
  spacing->prev = closing->prev;
  spacing->next = closing;
  if (closing->prev != nullptr) {
    closing->prev->next = spacing;
  } else {
    parent->children = spacing;
  }
  closing->prev = spacing;
  // Puts the child between the new indent and the closing white space.
  return xmlAddPrevSibling(closing, child);
}

// Takes the indentation before the node along with it, so no blank line stays behind. The node and
// its subtree are freed: a caller walking siblings must fetch the next one first.
void remove_node(xmlNodePtr node) {
  if (is_blank(node->prev)) {
    xmlNodePtr indent = node->prev;
    xmlUnlinkNode(indent);
    xmlFreeNode(indent);
  }
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

// Looks for characters that XML 1.0 cannot carry even when escaped.
bool has_unrepresentable_character(std::string_view value) {
  for (size_t at = 0; at < value.size(); ++at) {
    const auto byte = static_cast<unsigned char>(value[at]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return true;
    const auto next = [&](size_t offset) {
      return at + offset < value.size() ? static_cast<unsigned char>(value[at + offset]) : 0;
    };
    // U+D7FF, the last character before the surrogates, is ED 9F BF, and U+D800 would be ED A0 80,
    // so the second byte decides.
    if (byte == 0xED && next(1) >= 0xA0) return true;                              // surrogate
    // U+FFFE ends in BE and U+FFFF in BF; masking the lowest bit matches both.
    if (byte == 0xEF && next(1) == 0xBF && (next(2) & 0xFE) == 0xBE) return true;  // U+FFFE/F
  }
  return false;
}

XmpDocument XmpDocument::create() {
  xmlDocPtr doc = xmlNewDoc(xml("1.0"));
  const std::string meta(XMP_META_NS), rdf_uri(RDF_NS);
  xmlNodePtr root = xmlNewDocNode(doc, nullptr, xml("xmpmeta"), nullptr);
  xmlDocSetRootElement(doc, root);
  xmlSetNs(root, xmlNewNs(root, xml(meta), xml("x")));
  xmlNsPtr rdf_ns = xmlNewNs(root, xml(rdf_uri), xml("rdf"));
  xmlNodePtr rdf = xmlNewDocNode(doc, rdf_ns, xml("RDF"), nullptr);
  xmlAddChild(root, rdf);
  return XmpDocument(doc, rdf);
}

XmpDocument XmpDocument::parse(std::string_view bytes) {
  if (bytes.size() > MAX_XMP_BYTES)
    throw MetadataError("Existing XMP is too large for a safe merge");
  // Runs before the parser, so no declaration found by the byte search is ever handed to libxml2.
  if (declares_dtd_or_entity(bytes)) {
    throw MetadataError("Existing XMP contains an unsupported DTD or entity declaration");
  }
  std::string fault;
  xmlDocPtr doc = read_xml(bytes, fault);
  if (doc == nullptr) throw MetadataError("Existing XMP is invalid XML: " + fault);
  // From here on the tree is freed if a later check throws; release() gives it up only once all
  // checks have passed.
  std::unique_ptr<xmlDoc, Free> owned(doc);
  if (has_document_type(doc)) {
    throw MetadataError("Existing XMP contains an unsupported document type");
  }
  std::vector<xmlNodePtr> found;
  collect_rdf(doc->children, found);
  if (found.size() != 1) throw MetadataError("Existing XMP must contain exactly one RDF document");
  return XmpDocument(owned.release(), found.front());
}

std::vector<xmlNodePtr> XmpDocument::main_descriptions() const {
  std::vector<xmlNodePtr> main, about_other;
  for (xmlNodePtr child : element_children(rdf_)) {
    if (!is_named(child, RDF_NS, "Description")) continue;
    const std::string rdf_uri(RDF_NS);
    // xmlGetNsProp returns a copy that has to be freed. A missing and an empty rdf:about both mark
    // a main description; those about something else are returned only when there is no main one.
    xmlChar* about = xmlGetNsProp(child, xml("about"), xml(rdf_uri));
    (about == nullptr || *about == '\0' ? main : about_other).push_back(child);
    xmlFree(about);
  }
  return main.empty() ? about_other : main;
}

xmlNodePtr XmpDocument::first_main_description() {
  const std::vector<xmlNodePtr> main = main_descriptions();
  if (!main.empty()) return main.front();
  xmlNodePtr description = xmlNewDocNode(rdf_->doc, nullptr, xml("Description"), nullptr);
  // Attached before its namespace is set, because namespace_for searches the ancestors for a
  // binding to reuse.
  xmlAddChild(rdf_, description);
  xmlSetNs(description, namespace_for(description, RDF_NS, "rdf"));
  xmlSetNsProp(description, description->ns, xml("about"), xml(""));
  return description;
}

std::string XmpDocument::serialized(std::string_view failure) const {
  auto write = [](xmlDocPtr doc) {
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "UTF-8", 1);
    if (buffer == nullptr) throw std::bad_alloc();
    std::string bytes(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
    xmlFree(buffer);
    return bytes;
  };
  const std::string first = write(doc_.get());
  std::string fault;
  // read_xml narrows the size to int, so larger output is refused before the call; fault then
  // stays empty and the message is the failure text alone.
  xmlDocPtr again = first.size() > INT_MAX ? nullptr : read_xml(first, fault);
  if (again == nullptr) throw MetadataError(std::string(failure) + fault);
  std::unique_ptr<xmlDoc, Free> owned(again);
  // Writing the tree that was read back makes the result reflect the nodes as a reader gets them,
  // for example with neighbouring text nodes joined.
  return write(again);
}

}  // namespace vantrel
