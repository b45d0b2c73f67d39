/*
 * Turns Markdown into styled, word-wrapped terminal text. RenderMarkdown picks colours for the
 * terminal's background, replaces hyphens, has cmark parse the text and passes the tree to
 * StyleRenderer. There, block nodes become lists of finished lines, with each container narrowing
 * the width for its children and then putting its own prefix before their lines. Inline nodes
 * become a flat list of word tokens first, so that Wrap can break lines across changes of style.
 */
#include "internal/ui/components/pages/pages.h"

#include <cmark.h>

#include <memory>

#include "internal/ui/components/style/style.h"
#include "platform/tui/ansi.h"

namespace qx::ui::components::pages {
namespace {

using platform::tui::Color;
using platform::tui::Style;
using Lines = std::vector<std::string>;

// One word (or a forced line break) of a paragraph with its style.
struct Token {
  // Empty when the token carries just a space or a line break.
  std::string text;
  Style style;
  bool space_before = false;
  bool line_break = false;
};

class StyleRenderer {
 public:
  explicit StyleRenderer(StyleTable table) : t_(std::move(table)) {}

  // The margin is taken off the width before wrapping and put before each line afterwards: at 78,
  // blocks wrap at 77 and get 1 blank. The leading empty line is inserted last and so has no
  // margin.
  Lines Document(cmark_node* doc, int width) {
    Lines out = Blocks(doc, width - t_.margin);
    std::string margin(static_cast<size_t>(t_.margin), ' ');
    for (auto& line : out) line = margin + line;
    out.insert(out.begin(), std::string());  // the document starts with a line break
    return out;
  }

 private:
  // The children of a container, separated by blank lines (tight list items excepted).
  Lines Blocks(cmark_node* parent, int width) {
    Lines out;
    // Tightness belongs to the list, so an item has to ask its parent.
    bool tight = cmark_node_get_type(parent) == CMARK_NODE_ITEM && cmark_node_get_list_tight(cmark_node_parent(parent));
    for (cmark_node* n = cmark_node_first_child(parent); n != nullptr; n = cmark_node_next(n)) {
      Lines block = Block(n, width);
      if (!out.empty() && !tight) out.emplace_back();
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }

  Lines Block(cmark_node* n, int width) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        return Wrap(Inlines(n, t_.document), width);
      case CMARK_NODE_HEADING:
        return Wrap(Inlines(n, t_.heading), width);
      case CMARK_NODE_BLOCK_QUOTE: {
        // The quote mark comes before every wrapped line, so its cells are taken off first. Nested
        // quotes each add their own mark.
        int token = platform::tui::Width(t_.quote_token);
        Lines out = Blocks(n, width - token);
        for (auto& line : out) line = t_.quote_token + line;
        return out;
      }
      case CMARK_NODE_LIST:
        return List(n, width);
      case CMARK_NODE_CODE_BLOCK:
      case CMARK_NODE_HTML_BLOCK: {
        // Code and HTML blocks keep their line structure and are not wrapped. The last newline is
        // dropped because splitting would turn it into an extra empty line.
        std::string text = platform::tui::StripControl(Literal(n));
        if (text.ends_with('\n')) text.pop_back();
        Lines out;
        for (auto& line : platform::tui::SplitLines(text)) out.push_back(Styled(t_.document, line));
        return out;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        return {Styled(t_.document, "--------")};
      default:
        return Blocks(n, width);
    }
  }

  Lines List(cmark_node* list, int width) {
    Lines out;
    bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    int number = cmark_node_get_list_start(list);
    bool tight = cmark_node_get_list_tight(list);
    for (cmark_node* item = cmark_node_first_child(list); item != nullptr; item = cmark_node_next(item)) {
      std::string prefix = ordered ? std::to_string(number++) + ". " : t_.item_prefix;
      // A long number widens the indent: "10. " takes 4 cells against a list_indent of 2, so the
      // item's text wraps in width - 4 and its further lines start 4 cells in.
      int indent = std::max(t_.list_indent, platform::tui::Width(prefix));
      Lines body = Blocks(item, width - indent);
      if (!out.empty() && !tight) out.emplace_back();
      for (size_t i = 0; i < body.size(); ++i) {
        int used = i == 0 ? platform::tui::Width(prefix) : 0;
        std::string lead = i == 0 ? Styled(t_.document, prefix) : "";
        out.push_back(lead + std::string(static_cast<size_t>(indent - used), ' ') + body[i]);
      }
      // An item without content has no first line to carry the prefix, so it is written alone.
      if (body.empty()) out.push_back(Styled(t_.document, prefix));
    }
    return out;
  }

  static std::string Literal(cmark_node* n) {
    const char* s = cmark_node_get_literal(n);
    return s ? s : "";
  }

  static std::string Styled(const Style& s, std::string_view text) {
    return text.empty() ? std::string() : s.Inline().Render(text);
  }

  std::vector<Token> Inlines(cmark_node* parent, const Style& base) {
    std::vector<Token> out;
    AddInlines(parent, base, out);
    return out;
  }

  // Splits at white space and folds each run of it into the space_before flag of the next word. "a
  // b " gives "a", "b" with the flag, and an empty token with the flag. Comparing single bytes
  // works for UTF-8, since no byte of a multibyte character equals an ASCII blank.
  void AddText(std::string_view text, const Style& style, std::vector<Token>& out) {
    std::string clean = platform::tui::StripControl(text);
    bool space = false;
    std::string word;
    auto flush = [&] {
      // Returning early keeps `space` set when several blanks follow each other.
      if (word.empty()) return;
      out.push_back(Token{word, style, space});
      word.clear();
      space = false;
    };
    for (char c : clean) {
      if (c == ' ' || c == '\n' || c == '\t') {
        flush();
        space = true;
      } else {
        word += c;
      }
    }
    flush();
    if (space) out.push_back(Token{"", style, true});  // trailing space joins the next word
  }

  void AddInlines(cmark_node* parent, const Style& style, std::vector<Token>& out) {
    for (cmark_node* n = cmark_node_first_child(parent); n != nullptr; n = cmark_node_next(n)) {
      switch (cmark_node_get_type(n)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_CODE:
        case CMARK_NODE_HTML_INLINE:
          AddText(Literal(n), style, out);
          break;
        case CMARK_NODE_SOFTBREAK:
          // A line end in the source counts as a space, so the paragraph is wrapped anew to the
          // width.
          out.push_back(Token{"", style, true});
          break;
        case CMARK_NODE_LINEBREAK:
          out.push_back(Token{"", style, false, true});
          break;
        case CMARK_NODE_STRONG:
          // The strong style replaces the surrounding one instead of adding to it, so bold words
          // in a heading take the strong colour.
          AddInlines(n, t_.strong, out);
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE:
          // A link or image without text shows its address; otherwise the text alone is shown.
          if (cmark_node_first_child(n) == nullptr) {
            const char* url = cmark_node_get_url(n);
            AddText(url ? url : "", t_.link, out);
          } else {
            AddInlines(n, t_.link_text, out);
          }
          break;
        default:
          // Other inline nodes, emphasis among them, pass the surrounding style on to their
          // children.
          AddInlines(n, style, out);
          break;
      }
    }
  }

  // Greedy word wrap; every word drawn in its own style so no styling crosses a line end.
  static Lines Wrap(const std::vector<Token>& tokens, int width) {
    Lines out;
    std::string line;
    int used = 0;
    // Carries a space over empty tokens to the next word; end_line clears it, so no line starts
    // with a blank.
    bool pending_space = false;
    auto end_line = [&] {
      out.push_back(line);
      line.clear();
      used = 0;
      pending_space = false;
    };
    for (const auto& tok : tokens) {
      if (tok.line_break) {
        end_line();
        continue;
      }
      pending_space = pending_space || tok.space_before;
      if (tok.text.empty()) continue;
      int w = platform::tui::Width(tok.text);
      int gap = pending_space && used > 0 ? 1 : 0;
      // At width 10, "hello" and "world" need 5 + 1 + 5 = 11 cells, so the second word moves down.
      // A word wider than the line is kept whole on its own line, and with a width of 0 or less
      // each word gets a line.
      if (used > 0 && used + gap + w > width) {
        end_line();
        gap = 0;
      }
      if (gap > 0) line += ' ';
      line += tok.style.Inline().Render(tok.text);
      // Counts printed cells; the length of `line` would include escape sequences.
      used += gap + w;
      pending_space = false;
    }
    // Empty content still gives one line, while a break at the very end adds no further one.
    if (used > 0 || out.empty()) out.push_back(line);
    return out;
  }

  StyleTable t_;
};

// Runs on the source before parsing, so cmark sees U+2010 wherever "-" stood. Each replacement
// takes three bytes, so the result can outgrow the reserved size.
std::string ReplaceHyphens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-') {
      out += "\u2010";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// `dark` describes the background. The document, heading and strong colours depend on it; the link
// colours are the same for both.
StyleTable Styles(bool dark) {
  return StyleTable{
      .document = style::Regular().Foreground(Color(dark ? "15" : "0")),
      .margin = 1,
      .quote_token = "| ",
      .list_indent = 2,
      .heading = style::Regular().Foreground(Color(dark ? "11" : "4")).Bold(),
      .strong = style::Regular().Foreground(Color(dark ? "3" : "12")).Bold(),
      .item_prefix = "• ",
      .link = style::Regular().Foreground(Color("12")).Underline(),
      .link_text = style::Regular().Foreground(Color("12")).Bold(),
  };
}

platform::Result<std::string> RenderMarkdown(int width, std::string_view markdown) {
  // The window's renderer (an SSH session's learned its terminal's background), else the
  // process's own terminal's.
  auto current = style::CurrentRenderer();
  bool dark = (current ? current : platform::tui::DefaultStyleRenderer())->HasDarkBackground();
  StyleRenderer renderer(Styles(dark));
  std::string text = ReplaceHyphens(markdown);
  // The deleter frees the whole tree on every return path; the lines are strings of their own and
  // outlive it.
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT), &cmark_node_free);
  if (!doc) return std::unexpected(platform::Error("markdown: the document could not be parsed"));
  // The lower bound keeps the width at 1 or more for tiny windows; once the margin is off, that
  // leaves 0, which Wrap handles as one word per line.
  Lines lines = renderer.Document(doc.get(), std::max(1, width - 2));
  std::string out;
  // Newlines go between lines and not after the last. As the first line is empty, the result of a
  // document with content starts with a newline, and that of an empty document is the empty
  // string.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace qx::ui::components::pages
