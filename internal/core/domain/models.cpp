/*
 * Turns domain records into JSON objects by streaming keys and values into a writer that the
 * caller owns. The writer is the only state shared between the functions, so the order of the
 * calls is the order of the members in the text, and a key must be followed at once by its value.
 * An overload opens and closes its own object, which lets an outer record write a key and hand the
 * writer on: Order reaches ShippingInfo and OrderItem this way, and OrderItem reaches Product.
 * Values that may be absent are tested before their key is written, so they leave no trace in the
 * object.
 */
#include "internal/core/domain/models.hpp"

namespace domain {
namespace {

// The key is written inside the test, so an unset time drops the whole member instead of showing
// null. Callers can use it anywhere between two members of an open object.
void OptTime(json::Writer& w, const char* key, const std::optional<Time>& t) {
  if (t)
    w.Key(key).String(FormatTime(*t));
}

// Empty text counts as absent here, so a reader of the JSON cannot tell the two apart. Fields that
// must show even when empty go straight through Key and String instead.
void OptText(json::Writer& w, const char* key, const std::string& s) {
  if (!s.empty())
    w.Key(key).String(s);
}

}  // namespace

std::string FormatTime(Time t) {
  return timeutil::RFC3339Nano(t, false);
}

// No text is tested for being empty, so all nine keys are present whatever the store has filled
// in.
void WriteJSON(json::Writer& w, const BusinessInfo& v) {
  w.BeginObject()
      .Key("tax_id")
      .String(v.tax_id)
      .Key("contact_email")
      .String(v.contact_email)
      .Key("contact_phone")
      .String(v.contact_phone)
      .Key("address")
      .String(v.address)
      .Key("city")
      .String(v.city)
      .Key("state")
      .String(v.state)
      .Key("country")
      .String(v.country)
      .Key("postal_code")
      .String(v.postal_code)
      .Key("website")
      .String(v.website)
      .EndObject();
}

// IsEmpty is not consulted: a block of four empty texts still comes out as an object. Whether the
// block appears at all is the caller's choice; Store writes it unconditionally, Product only when
// it is set.
void WriteJSON(json::Writer& w, const StoreSEO& v) {
  w.BeginObject()
      .Key("meta_title")
      .String(v.meta_title)
      .Key("meta_description")
      .String(v.meta_description)
      .Key("keywords")
      .String(v.keywords)
      .Key("og_image")
      .String(v.og_image)
      .EndObject();
}

void WriteJSON(json::Writer& w, const StoreBranding& v) {
  w.BeginObject()
      .Key("primary_color")
      .String(v.primary_color)
      .Key("secondary_color")
      .String(v.secondary_color)
      .Key("font_family")
      .String(v.font_family)
      .Key("invoice_logo")
      .String(v.invoice_logo)
      .Key("invoice_header")
      .String(v.invoice_header)
      .Key("invoice_footer")
      .String(v.invoice_footer)
      .EndObject();
}

void WriteJSON(json::Writer& w, const Store& v) {
  w.BeginObject()
      .Key("id")
      .String(v.id)
      .Key("user_id")
      .String(v.user_id)
      .Key("name")
      .String(v.name)
      .Key("slug")
      .String(v.slug)
      .Key("description")
      .String(v.description)
      .Key("logo")
      .String(v.logo)
      .Key("currency")
      .String(v.currency)
      .Key("timezone")
      .String(v.timezone);
  // The chain breaks off here because the nested overloads are free functions that take the
  // writer. Each key has to go out right before its call, since the nested overload writes just
  // the value.
  w.Key("business_info");
  WriteJSON(w, v.business_info);
  w.Key("seo");
  WriteJSON(w, v.seo);
  w.Key("branding");
  WriteJSON(w, v.branding);
  // The key goes out without a test, so WriteList has to write a value for an optional that holds
  // no list too. An absent list and an empty one are different states of this field.
  w.Key("payment_providers");
  WriteList(w, v.payment_providers);
  w.Key("is_setup_complete")
      .Bool(v.is_setup_complete)
      .Key("is_active")
      .Bool(v.is_active)
      .Key("created_at")
      .String(FormatTime(v.created_at))
      .Key("updated_at")
      .String(FormatTime(v.updated_at))
      .EndObject();
}

// Only members named in the chain come out. The password hash, the verification and reset tokens,
// the reset expiry and the token generation stay private simply by not being listed, so keep any
// new secret of User out of it.
void WriteJSON(json::Writer& w, const User& v) {
  w.BeginObject()
      .Key("id")
      .String(v.id)
      .Key("email")
      .String(v.email)
      .Key("role")
      .String(v.role.value)
      .Key("first_name")
      .String(v.first_name)
      .Key("last_name")
      .String(v.last_name)
      .Key("phone")
      .String(v.phone)
      .Key("avatar")
      .String(v.avatar)
      .Key("is_active")
      .Bool(v.is_active)
      .Key("is_email_verified")
      .Bool(v.is_email_verified)
      .Key("created_at")
      .String(FormatTime(v.created_at))
      .Key("updated_at")
      .String(FormatTime(v.updated_at));
  // An account that was not deleted has no such key, so its presence alone marks a deletion.
  OptTime(w, "deleted_at", v.deleted_at);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Product& v) {
  w.BeginObject()
      .Key("id")
      .String(v.id)
      .Key("store_id")
      .String(v.store_id)
      .Key("name")
      .String(v.name)
      .Key("slug")
      .String(v.slug)
      .Key("sku")
      .String(v.sku)
      .Key("description")
      .String(v.description)
      .Key("price")
      .Amount(v.price)
      .Key("cost_price")
      .Amount(v.cost_price)
      .Key("compare_at_price")
      .Amount(v.compare_at_price)
      .Key("stock_quantity")
      .Int(v.stock_quantity)
      .Key("low_stock_threshold")
      .Int(v.low_stock_threshold)
      .Key("category")
      .String(v.category)
      .Key("sub_category")
      .String(v.sub_category);
  // Both lists are optional and, like the store's payment providers, keep their key when unset.
  w.Key("tags");
  WriteList(w, v.tags);
  w.Key("images");
  WriteList(w, v.images);
  w.Key("weight")
      .Double(v.weight)
      .Key("dimensions")
      .String(v.dimensions)
      .Key("unit")
      .String(v.unit)
      .Key("status")
      .String(v.status.value)
      .Key("allow_backorder")
      .Bool(v.allow_backorder)
      .Key("has_variants")
      .Bool(v.has_variants);
  // Key and value share the test: a key written outside it would be left without a value when
  // there is no block. A block that is set but holds four empty texts is still written.
  if (v.seo) {
    w.Key("seo");
    WriteJSON(w, *v.seo);
  }
  w.Key("created_at")
      .String(FormatTime(v.created_at))
      .Key("updated_at")
      .String(FormatTime(v.updated_at))
      .EndObject();
}

void WriteJSON(json::Writer& w, const ShippingInfo& v) {
  w.BeginObject()
      .Key("method")
      .String(v.method)
      .Key("carrier")
      .String(v.carrier)
      .Key("tracking_number")
      .String(v.tracking_number)
      .Key("tracking_url")
      .String(v.tracking_url);
  // Between none and three of these keys appear, each decided on its own; no order among the times
  // is checked.
  OptTime(w, "estimated_delivery", v.estimated_delivery);
  OptTime(w, "shipped_at", v.shipped_at);
  OptTime(w, "delivered_at", v.delivered_at);
  // The cost follows the optional times and is written in every case, a zero amount included.
  w.Key("shipping_cost").Amount(v.shipping_cost).EndObject();
}

void WriteJSON(json::Writer& w, const OrderItem& v) {
  w.BeginObject()
      .Key("id")
      .String(v.id)
      .Key("order_id")
      .String(v.order_id)
      .Key("product_id")
      .String(v.product_id);
  // The test is for presence, not for content: a variant id that is set but empty would still be
  // written, unlike a text passed to OptText.
  if (v.variant_id)
    w.Key("variant_id").String(*v.variant_id);
  w.Key("quantity")
      .Int(v.quantity)
      .Key("unit_price")
      .Amount(v.unit_price)
      .Key("total_price")
      .Amount(v.total_price)
      .Key("cost_price")
      .Amount(v.cost_price)
      .Key("discount")
      .Amount(v.discount)
      .Key("tax")
      .Amount(v.tax)
      .Key("product_name")
      .String(v.product_name)
      .Key("product_sku")
      .String(v.product_sku)
      .Key("variant_name")
      .String(v.variant_name)
      .Key("created_at")
      .String(FormatTime(v.created_at))
      .Key("updated_at")
      .String(FormatTime(v.updated_at));
  // The pointer is null unless the code that loaded the item filled it, so it must be tested
  // before it is dereferenced. When set, the full product is nested, with the same members as a
  // product shown alone.
  if (v.product) {
    w.Key("product");
    WriteJSON(w, *v.product);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Order& v) {
  w.BeginObject().Key("id").String(v.id).Key("store_id").String(v.store_id);
  if (v.customer_id)
    w.Key("customer_id").String(*v.customer_id);
  w.Key("order_number")
      .String(v.order_number)
      .Key("customer_name")
      .String(v.customer_name)
      .Key("customer_email")
      .String(v.customer_email)
      .Key("customer_phone")
      .String(v.customer_phone)
      .Key("customer_address")
      .String(v.customer_address)
      .Key("subtotal")
      .Amount(v.subtotal)
      .Key("discount_amount")
      .Amount(v.discount_amount)
      .Key("tax_amount")
      .Amount(v.tax_amount)
      .Key("shipping_amount")
      .Amount(v.shipping_amount)
      .Key("total_amount")
      .Amount(v.total_amount)
      .Key("status")
      .String(v.status.value)
      .Key("payment_status")
      .String(v.payment_status.value);
  // These two vanish when empty, while notes, customer_notes and source below are written even as
  // empty text.
  OptText(w, "payment_method", v.payment_method.value);
  OptText(w, "payment_ref", v.payment_ref);
  w.Key("notes")
      .String(v.notes)
      .Key("customer_notes")
      .String(v.customer_notes)
      .Key("source")
      .String(v.source);
  if (v.invoice_id)
    w.Key("invoice_id").String(*v.invoice_id);
  // Shipping info is held by value, so the object is there even for an order with nothing shipped;
  // its unset times are then left out inside it.
  w.Key("shipping_info");
  WriteJSON(w, v.shipping_info);
  // Raw takes the text as finished JSON, so metadata must already be a valid document:
  // {"gift":true} becomes a nested object, not a quoted string. Empty text has to be skipped
  // because the key would have no value, and the exact text null is treated as no metadata.
  if (!v.metadata.empty() && v.metadata != "null")
    w.Key("metadata").Raw(v.metadata);
  w.Key("created_at")
      .String(FormatTime(v.created_at))
      .Key("updated_at")
      .String(FormatTime(v.updated_at));
  // Each of these times is tested separately, so the keys present show which times are recorded on
  // the order.
  OptTime(w, "confirmed_at", v.confirmed_at);
  OptTime(w, "paid_at", v.paid_at);
  OptTime(w, "shipped_at", v.shipped_at);
  OptTime(w, "delivered_at", v.delivered_at);
  OptTime(w, "completed_at", v.completed_at);
  OptTime(w, "cancelled_at", v.cancelled_at);
  // An order whose items were not loaded looks the same as one without items: neither has the key.
  // The array must be closed before the order's own object.
  if (!v.order_items.empty()) {
    w.Key("order_items").BeginArray();
    for (const auto& item : v.order_items)
      WriteJSON(w, item);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Invoice& v) {
  w.BeginObject()
      .Key("id")
      .String(v.id)
      .Key("store_id")
      .String(v.store_id)
      .Key("order_id")
      .String(v.order_id)
      .Key("invoice_number")
      .String(v.invoice_number)
      .Key("pdf_url")
      .String(v.pdf_url)
      .Key("status")
      .String(v.status.value)
      .Key("subtotal")
      .Amount(v.subtotal)
      .Key("tax_amount")
      .Amount(v.tax_amount)
      .Key("discount")
      .Amount(v.discount)
      .Key("total_amount")
      .Amount(v.total_amount)
      .Key("amount_paid")
      .Amount(v.amount_paid)
      .Key("balance_due")
      .Amount(v.balance_due)
      .Key("notes")
      .String(v.notes)
      .Key("terms")
      .String(v.terms);
  // Unset times leave no key, whereas the creation and update times below are plain values and are
  // written in every case.
  OptTime(w, "sent_at", v.sent_at);
  OptTime(w, "paid_at", v.paid_at);
  OptTime(w, "voided_at", v.voided_at);
  w.Key("created_at")
      .String(FormatTime(v.created_at))
      .Key("updated_at")
      .String(FormatTime(v.updated_at))
      .EndObject();
}

}  // namespace domain
