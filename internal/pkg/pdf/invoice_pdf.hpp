#pragma once

#include <string>

#include "internal/core/domain/models.hpp"
#include "pkg/errors/error.hpp"

namespace pdf {

// The document as an A4 PDF: seller and buyer blocks, number and date, a table of lines that
// continues over as many pages as it needs (its header repeated), and the totals in the store's
// currency. Text is laid out by Pango with DejaVu Sans and the system's fallback fonts, so names
// in any script the fonts cover come out as text. The same document gives the same bytes each
// time: nothing of the moment of rendering is written into the file.
Result<std::string> RenderInvoice(const domain::InvoiceDocument& doc);

}  // namespace pdf
