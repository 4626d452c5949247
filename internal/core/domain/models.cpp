#include "internal/core/domain/models.hpp"

namespace domain {
namespace {

void OptTime(json::Writer& w, const char* key, const std::optional<Time>& t) {
  if (t)
    w.Key(key).String(FormatTime(*t));
}

void OptText(json::Writer& w, const char* key, const std::string& s) {
  if (!s.empty())
    w.Key(key).String(s);
}

}  // namespace

std::string FormatTime(Time t) {
  return timeutil::RFC3339Nano(t, false);
}

void WriteJSON(json::Writer& w, const BusinessInfo& v) {
  w.BeginObject()
      .Key("tax_id")
      .String(v.TaxID)
      .Key("contact_email")
      .String(v.ContactEmail)
      .Key("contact_phone")
      .String(v.ContactPhone)
      .Key("address")
      .String(v.Address)
      .Key("city")
      .String(v.City)
      .Key("state")
      .String(v.State)
      .Key("country")
      .String(v.Country)
      .Key("postal_code")
      .String(v.PostalCode)
      .Key("website")
      .String(v.Website)
      .EndObject();
}

void WriteJSON(json::Writer& w, const StoreSEO& v) {
  w.BeginObject()
      .Key("meta_title")
      .String(v.MetaTitle)
      .Key("meta_description")
      .String(v.MetaDescription)
      .Key("keywords")
      .String(v.Keywords)
      .Key("og_image")
      .String(v.OGImage)
      .EndObject();
}

void WriteJSON(json::Writer& w, const StoreBranding& v) {
  w.BeginObject()
      .Key("primary_color")
      .String(v.PrimaryColor)
      .Key("secondary_color")
      .String(v.SecondaryColor)
      .Key("font_family")
      .String(v.FontFamily)
      .Key("invoice_logo")
      .String(v.InvoiceLogo)
      .Key("invoice_header")
      .String(v.InvoiceHeader)
      .Key("invoice_footer")
      .String(v.InvoiceFooter)
      .EndObject();
}

void WriteJSON(json::Writer& w, const Store& v) {
  w.BeginObject()
      .Key("id")
      .String(v.ID)
      .Key("user_id")
      .String(v.UserID)
      .Key("name")
      .String(v.Name)
      .Key("slug")
      .String(v.Slug)
      .Key("description")
      .String(v.Description)
      .Key("logo")
      .String(v.Logo)
      .Key("currency")
      .String(v.Currency)
      .Key("timezone")
      .String(v.Timezone);
  w.Key("business_info");
  WriteJSON(w, v.BusinessInfo);
  w.Key("seo");
  WriteJSON(w, v.SEO);
  w.Key("branding");
  WriteJSON(w, v.Branding);
  w.Key("payment_providers");
  WriteList(w, v.PaymentProviders);
  w.Key("is_setup_complete")
      .Bool(v.IsSetupComplete)
      .Key("is_active")
      .Bool(v.IsActive)
      .Key("created_at")
      .String(FormatTime(v.CreatedAt))
      .Key("updated_at")
      .String(FormatTime(v.UpdatedAt))
      .EndObject();
}

void WriteJSON(json::Writer& w, const User& v) {
  w.BeginObject()
      .Key("id")
      .String(v.ID)
      .Key("email")
      .String(v.Email)
      .Key("role")
      .String(v.Role.value)
      .Key("first_name")
      .String(v.FirstName)
      .Key("last_name")
      .String(v.LastName)
      .Key("phone")
      .String(v.Phone)
      .Key("avatar")
      .String(v.Avatar)
      .Key("is_active")
      .Bool(v.IsActive)
      .Key("is_email_verified")
      .Bool(v.IsEmailVerified)
      .Key("created_at")
      .String(FormatTime(v.CreatedAt))
      .Key("updated_at")
      .String(FormatTime(v.UpdatedAt));
  OptTime(w, "deleted_at", v.DeletedAt);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Product& v) {
  w.BeginObject()
      .Key("id")
      .String(v.ID)
      .Key("store_id")
      .String(v.StoreID)
      .Key("name")
      .String(v.Name)
      .Key("slug")
      .String(v.Slug)
      .Key("sku")
      .String(v.SKU)
      .Key("description")
      .String(v.Description)
      .Key("price")
      .Amount(v.Price)
      .Key("cost_price")
      .Amount(v.CostPrice)
      .Key("compare_at_price")
      .Amount(v.CompareAtPrice)
      .Key("stock_quantity")
      .Int(v.StockQuantity)
      .Key("low_stock_threshold")
      .Int(v.LowStockThreshold)
      .Key("category")
      .String(v.Category)
      .Key("sub_category")
      .String(v.SubCategory);
  w.Key("tags");
  WriteList(w, v.Tags);
  w.Key("images");
  WriteList(w, v.Images);
  w.Key("weight")
      .Double(v.Weight)
      .Key("dimensions")
      .String(v.Dimensions)
      .Key("unit")
      .String(v.Unit)
      .Key("status")
      .String(v.Status.value)
      .Key("allow_backorder")
      .Bool(v.AllowBackorder)
      .Key("has_variants")
      .Bool(v.HasVariants);
  if (v.SEO) {
    w.Key("seo");
    WriteJSON(w, *v.SEO);
  }
  w.Key("created_at")
      .String(FormatTime(v.CreatedAt))
      .Key("updated_at")
      .String(FormatTime(v.UpdatedAt))
      .EndObject();
}

void WriteJSON(json::Writer& w, const ShippingInfo& v) {
  w.BeginObject()
      .Key("method")
      .String(v.Method)
      .Key("carrier")
      .String(v.Carrier)
      .Key("tracking_number")
      .String(v.TrackingNumber)
      .Key("tracking_url")
      .String(v.TrackingURL);
  OptTime(w, "estimated_delivery", v.EstimatedDelivery);
  OptTime(w, "shipped_at", v.ShippedAt);
  OptTime(w, "delivered_at", v.DeliveredAt);
  w.Key("shipping_cost").Amount(v.ShippingCost).EndObject();
}

void WriteJSON(json::Writer& w, const OrderItem& v) {
  w.BeginObject()
      .Key("id")
      .String(v.ID)
      .Key("order_id")
      .String(v.OrderID)
      .Key("product_id")
      .String(v.ProductID);
  if (v.VariantID)
    w.Key("variant_id").String(*v.VariantID);
  w.Key("quantity")
      .Int(v.Quantity)
      .Key("unit_price")
      .Amount(v.UnitPrice)
      .Key("total_price")
      .Amount(v.TotalPrice)
      .Key("cost_price")
      .Amount(v.CostPrice)
      .Key("discount")
      .Amount(v.Discount)
      .Key("tax")
      .Amount(v.Tax)
      .Key("product_name")
      .String(v.ProductName)
      .Key("product_sku")
      .String(v.ProductSKU)
      .Key("variant_name")
      .String(v.VariantName)
      .Key("created_at")
      .String(FormatTime(v.CreatedAt))
      .Key("updated_at")
      .String(FormatTime(v.UpdatedAt));
  if (v.Product) {
    w.Key("product");
    WriteJSON(w, *v.Product);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Order& v) {
  w.BeginObject().Key("id").String(v.ID).Key("store_id").String(v.StoreID);
  if (v.CustomerID)
    w.Key("customer_id").String(*v.CustomerID);
  w.Key("order_number")
      .String(v.OrderNumber)
      .Key("customer_name")
      .String(v.CustomerName)
      .Key("customer_email")
      .String(v.CustomerEmail)
      .Key("customer_phone")
      .String(v.CustomerPhone)
      .Key("customer_address")
      .String(v.CustomerAddress)
      .Key("subtotal")
      .Amount(v.Subtotal)
      .Key("discount_amount")
      .Amount(v.DiscountAmount)
      .Key("tax_amount")
      .Amount(v.TaxAmount)
      .Key("shipping_amount")
      .Amount(v.ShippingAmount)
      .Key("total_amount")
      .Amount(v.TotalAmount)
      .Key("status")
      .String(v.Status.value)
      .Key("payment_status")
      .String(v.PaymentStatus.value);
  OptText(w, "payment_method", v.PaymentMethod.value);
  OptText(w, "payment_ref", v.PaymentRef);
  w.Key("notes")
      .String(v.Notes)
      .Key("customer_notes")
      .String(v.CustomerNotes)
      .Key("source")
      .String(v.Source);
  if (v.InvoiceID)
    w.Key("invoice_id").String(*v.InvoiceID);
  w.Key("shipping_info");
  WriteJSON(w, v.ShippingInfo);
  if (!v.Metadata.empty() && v.Metadata != "null")
    w.Key("metadata").Raw(v.Metadata);
  w.Key("created_at")
      .String(FormatTime(v.CreatedAt))
      .Key("updated_at")
      .String(FormatTime(v.UpdatedAt));
  OptTime(w, "confirmed_at", v.ConfirmedAt);
  OptTime(w, "paid_at", v.PaidAt);
  OptTime(w, "shipped_at", v.ShippedAt);
  OptTime(w, "delivered_at", v.DeliveredAt);
  OptTime(w, "completed_at", v.CompletedAt);
  OptTime(w, "cancelled_at", v.CancelledAt);
  if (!v.OrderItems.empty()) {
    w.Key("order_items").BeginArray();
    for (const auto& item : v.OrderItems)
      WriteJSON(w, item);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Invoice& v) {
  w.BeginObject()
      .Key("id")
      .String(v.ID)
      .Key("store_id")
      .String(v.StoreID)
      .Key("order_id")
      .String(v.OrderID)
      .Key("invoice_number")
      .String(v.InvoiceNumber)
      .Key("pdf_url")
      .String(v.PDFURL)
      .Key("status")
      .String(v.Status.value)
      .Key("subtotal")
      .Amount(v.Subtotal)
      .Key("tax_amount")
      .Amount(v.TaxAmount)
      .Key("discount")
      .Amount(v.Discount)
      .Key("total_amount")
      .Amount(v.TotalAmount)
      .Key("amount_paid")
      .Amount(v.AmountPaid)
      .Key("balance_due")
      .Amount(v.BalanceDue)
      .Key("notes")
      .String(v.Notes)
      .Key("terms")
      .String(v.Terms);
  OptTime(w, "sent_at", v.SentAt);
  OptTime(w, "paid_at", v.PaidAt);
  OptTime(w, "voided_at", v.VoidedAt);
  w.Key("created_at")
      .String(FormatTime(v.CreatedAt))
      .Key("updated_at")
      .String(FormatTime(v.UpdatedAt))
      .EndObject();
}

}  // namespace domain
