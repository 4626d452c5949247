/*
 * Draws an invoice or credit note as an A4 PDF in memory, with Cairo for the pages and Pango for
 * the text. RenderInvoice sets up a surface that streams into a string and runs Renderer, which
 * goes down the page once: heading and parties, table, totals, footer. y_ is the shared cursor:
 * each part starts there and leaves it below what it drew, using the heights that Writer::Text
 * returns. A row or the totals block that would pass kBottom first starts a new page.
 */
#include "internal/pkg/pdf/invoice_pdf.hpp"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <memory>
#include <vector>

namespace pdf {
namespace {

// A4 in points, and the page's margins.
constexpr double kPageWidth = 595.276, kPageHeight = 841.89;
constexpr double kMargin = 50;
constexpr double kRight = kPageWidth - kMargin;
constexpr double kBottom = kPageHeight - kMargin - 20;  // room for the page number

// Table columns: where each starts, and its width; amounts are right-aligned in theirs.
struct Column {
  const char* title;
  double x, width;
  bool right;
};
// The order must match the cells built in Row, which are paired with these by index. The last
// column takes what is left up to the right margin: from 470 to 545.276, so 75.276 points.
constexpr Column kColumns[] = {
    {"Item", kMargin, 215, false},
    {"Qty", kMargin + 220, 45, true},
    {"Unit price", kMargin + 270, 75, true},
    {"Discount", kMargin + 350, 65, true},
    {"Total", kMargin + 420, kRight - (kMargin + 420), true},
};

struct CairoDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct GObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};

// Cairo calls this whenever it has PDF bytes ready; closure is the string in RenderInvoice.
cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string Amount(money::Money m) {
  return m.SqlText();
}

class Writer {
 public:
  explicit Writer(cairo_t* cr) : cr_(cr), layout_(pango_cairo_create_layout(cr)) {}

  // Draws text at (x, y) in the given width (0: no wrapping), right-aligned when asked; returns
  // the height it took.
  double Text(const std::string& text, double x, double y, double width, double size,
              bool bold = false, bool right = false) {
    // One layout serves all calls, so font, width, wrapping and alignment are set each time; a
    // property left out would carry over from the text before.
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "DejaVu Sans");
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout_.get(), font);
    // The layout keeps its own copy of the description, so this one can be freed at once.
    pango_font_description_free(font);
    // Pango counts in units of 1/PANGO_SCALE point here, and -1 turns wrapping off.
    pango_layout_set_width(layout_.get(), width > 0 ? static_cast<int>(width * PANGO_SCALE) : -1);
    // Breaks between words, but inside a word that is too long for the width, so a long code or
    // address stays in its column.
    pango_layout_set_wrap(layout_.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout_.get(), right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    pango_layout_set_text(layout_.get(), text.c_str(), static_cast<int>(text.size()));
    int w = 0, h = 0;
    pango_layout_get_size(layout_.get(), &w, &h);
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, layout_.get());
    return static_cast<double>(h) / PANGO_SCALE;
  }

  void Rule(double y, double width = 0.5) {
    cairo_set_line_width(cr_, width);
    cairo_move_to(cr_, kMargin, y);
    cairo_line_to(cr_, kRight, y);
    cairo_stroke(cr_);
  }

 private:
  cairo_t* cr_;
  std::unique_ptr<PangoLayout, GObjectDeleter> layout_;
};

class Renderer {
 public:
  Renderer(cairo_t* cr, const domain::InvoiceDocument& doc) : cr_(cr), out_(cr), doc_(doc) {}

  void Render() {
    Head();
    TableHeader();
    for (const auto& line : doc_.lines)
      Row(line);
    Totals();
    Footer();
  }

 private:
  [[nodiscard]] bool CreditNote() const { return doc_.kind == domain::kInvoiceKindCreditNote; }

  void Head() {
    out_.Text(CreditNote() ? "CREDIT NOTE" : "INVOICE", kMargin, y_, 0, 20, true);
    // A height, not a horizontal position: how far down the right-hand block has come.
    double right = y_;
    right += out_.Text(doc_.number, kMargin + 250, right, kRight - kMargin - 250, 11, true, true);
    right += out_.Text("Date: " + doc_.issue_date, kMargin + 250, right, kRight - kMargin - 250, 9,
                       false, true);
    if (CreditNote() && doc_.corrects_number) {
      right += out_.Text("Corrects invoice " + *doc_.corrects_number, kMargin + 250, right,
                         kRight - kMargin - 250, 9, false, true);
    }
    // The left title gets at least 34 points; a right-hand block that reaches further, for
    // instance with a wrapped number, pushes the parties down instead.
    y_ = std::max(y_ + 34, right + 12);
    const double top = y_;
    const double from = Party("From", doc_.seller, kMargin, top, true);
    const double to = Party("Bill to", doc_.buyer, kMargin + 260, top, false);
    // Both parties start at the same height, and the table begins below the longer one.
    y_ = std::max(from, to) + 18;
  }

  // A party's block; returns where it ends.
  double Party(const char* title, const domain::InvoiceParty& p, double x, double y, bool seller) {
    // The blocks span 50 to 285 and 310 to 545 points, so they do not overlap and stay within the
    // right margin.
    constexpr double kWidth = 235;
    y += out_.Text(title, x, y, kWidth, 8, true);
    y += out_.Text(p.name, x, y, kWidth, 10, true);
    for (const std::string* part : {&p.address, &p.email, &p.phone}) {
      if (!part->empty())
        y += out_.Text(*part, x, y, kWidth, 9);
    }
    // Printed for the seller only; a buyer's tax ID is left out.
    if (seller && !p.tax_id.empty())
      y += out_.Text("Tax ID: " + p.tax_id, x, y, kWidth, 9);
    return y;
  }

  void TableHeader() {
    double height = 0;
    // All titles share one line, so the cursor moves by the tallest.
    for (const auto& c : kColumns)
      height = std::max(height, out_.Text(c.title, c.x, y_, c.width, 9, true, c.right));
    y_ += height + 3;
    out_.Rule(y_, 0.8);
    y_ += 4;
  }

  void NewPage() {
    // The footer belongs to the page being left, so it is drawn before the page is shown and
    // before page_ goes up.
    Footer();
    cairo_show_page(cr_);
    ++page_;
    y_ = kMargin;
    out_.Text(doc_.number + " (continued)", kMargin, y_, 0, 9, true);
    y_ += 20;
    // The table header is repeated on each new page, also when only the totals move there.
    TableHeader();
  }

  void Row(const domain::InvoiceLine& line) {
    std::string item = line.name;
    if (!line.sku.empty())
      item += "\nSKU " + line.sku;
    // Measured where it would go, then drawn on the next page when it does not fit.
    const std::string cells[] = {item, std::to_string(line.quantity), Amount(line.unit_price),
                                 Amount(line.discount), Amount(line.total)};
    const double height = Measure(cells);
    // A row is not split: the whole of it goes to the next page, where NewPage has already moved
    // y_ below the header.
    if (y_ + height > kBottom)
      NewPage();
    for (size_t i = 0; i < std::size(kColumns); ++i) {
      const auto& c = kColumns[i];
      out_.Text(cells[i], c.x, y_, c.width, 9, false, c.right);
    }
    y_ += height + 4;
  }

  // Uses the same widths, size and alignment as Row, so the height matches what is drawn later. A
  // change to one must be made in both.
  double Measure(const std::string (&cells)[5]) {
    // Drawn into a group that is thrown away: Pango measures by laying out.
    cairo_push_group(cr_);
    double height = 0;
    for (size_t i = 0; i < std::size(kColumns); ++i)
      height = std::max(height, out_.Text(cells[i], kColumns[i].x, 0, kColumns[i].width, 9, false,
                                          kColumns[i].right));
    // Popping the group hands over a pattern that the caller owns; destroying it unpainted leaves
    // the page untouched.
    cairo_pattern_destroy(cairo_pop_group(cr_));
    return height;
  }

  void Totals() {
    constexpr double kLabelX = kMargin + 270, kLabelWidth = 140;
    // Starts 60 points before the Total column, at 410, so sums get 135.276 points of width and
    // still end at the same right edge as the line totals.
    const double value_x = kColumns[4].x - 60, value_width = kRight - value_x;
    const std::pair<const char*, money::Money> rows[] = {
        {"Subtotal", doc_.subtotal}, {"Discount", doc_.discount}, {"Tax", doc_.tax}};
    // Asks for room for the whole block at once, which keeps the rows and the final total on one
    // page.
    if (y_ + 90 > kBottom)
      NewPage();
    out_.Rule(y_);
    y_ += 6;
    for (const auto& [label, amount] : rows) {
      out_.Text(label, kLabelX, y_, kLabelWidth, 9);
      y_ += out_.Text(Amount(amount), value_x, y_, value_width, 9, false, true) + 2;
    }
    y_ += 2;
    out_.Text("Total " + doc_.currency, kLabelX, y_, kLabelWidth, 11, true);
    y_ += out_.Text(Amount(doc_.total), value_x, y_, value_width, 11, true, true);
  }

  // Sits at 791.89 points, below kBottom at 771.89, and leaves y_ alone, so it can be drawn at any
  // time before the page is shown.
  void Footer() {
    out_.Text("Page " + std::to_string(page_), kMargin, kPageHeight - kMargin, kRight - kMargin, 8,
              false, true);
  }

  cairo_t* cr_;
  Writer out_;
  // Held by reference: the document must outlive the Renderer.
  const domain::InvoiceDocument& doc_;
  double y_ = kMargin;
  int page_ = 1;
};

}  // namespace

Result<std::string> RenderInvoice(const domain::InvoiceDocument& doc) {
  // Declared before the surface so that it is destroyed after it: a surface closed by an early
  // return can still write through Append.
  std::string bytes;
  std::unique_ptr<cairo_surface_t, CairoDeleter> surface(
      cairo_pdf_surface_create_for_stream(Append, &bytes, kPageWidth, kPageHeight));
  // The creation date is the issue date, never the clock: the same document, the same bytes.
  const std::string created = doc.issue_date + "T00:00:00Z";
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, created.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, doc.number.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Kovalta");
  {
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    Renderer(cr.get(), doc).Render();
    // Render leaves its last page open, and this call emits it.
    cairo_show_page(cr.get());
    // A Cairo context keeps its first error and ignores later drawing, so one check after all the
    // drawing is enough.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
      return Fail(std::string("failed to draw the invoice: ") +
                  cairo_status_to_string(cairo_status(cr.get())));
  }
  // Writes the rest of the PDF through Append, so bytes is complete only after this call, and
  // errors in that last part show only in the status read next.
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return Fail(std::string("failed to write the invoice: ") +
                cairo_status_to_string(cairo_surface_status(surface.get())));
  return bytes;
}

}  // namespace pdf
