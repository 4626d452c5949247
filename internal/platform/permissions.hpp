#pragma once

#include <cstdint>
#include <string_view>

#include "internal/platform/principal.hpp"

// What each role of a store may do, in one place: every signed-in route names the permission it
// needs, and a few routes widen or narrow what they show by another one (a cashier reads only
// the orders they recorded today). The README's permission table and the API document's
// "x-roles" come from this table.
namespace platform {

enum class Permission : uint8_t {
  kAccount,           // one's own profile and password, setting up one's store
  kStoreRead,         // the store's settings (currency, time zone), as every till needs them
  kStoreSettings,     // changing the settings, the currency and the time zone
  kStaff,             // inviting, changing and removing members; handing over ownership
  kCatalogueRead,     // products, stock, stock alerts and the stock ledger
  kCatalogueWrite,    // creating, changing and deleting products and their images
  kStockWrite,        // counting stock in and out by hand
  kImports,           // product imports
  kExports,           // any list as CSV
  kOrdersCreate,      // recording an order, cancelling one's own
  kOrdersRead,        // reading orders and their invoices (see kOrdersReadAll)
  kOrdersReadAll,     // every order of the store; without it, one's own of the store's day
  kOrdersPay,         // marking an order paid and issuing its invoice
  kOrdersManage,      // moving an order's status, cancelling others' orders, failed payments
  kRefunds,           // refunding a payment
  kInvoicesList,      // the list of the store's invoices
  kInvoicesSend,      // mailing an invoice to its buyer
  kInvoicesRedirect,  // mailing it to another address
  kReports,           // the dashboard, analytics and reports
  kAudit,             // the audit trail
};
BOOST_DESCRIBE_ENUM(Permission, kAccount, kStoreRead, kStoreSettings, kStaff, kCatalogueRead,
                    kCatalogueWrite, kStockWrite, kImports, kExports, kOrdersCreate, kOrdersRead,
                    kOrdersReadAll, kOrdersPay, kOrdersManage, kRefunds, kInvoicesList,
                    kInvoicesSend, kInvoicesRedirect, kReports, kAudit)

inline constexpr Roles kOwnerAndManager{Role::kOwner, Role::kManager};

// The roles that hold a permission.
constexpr Roles RolesOf(Permission p) {
  switch (p) {
    case Permission::kAccount:
    case Permission::kStoreRead:
    case Permission::kCatalogueRead:
    case Permission::kOrdersCreate:
    case Permission::kOrdersRead:
    case Permission::kOrdersPay:
    case Permission::kInvoicesSend:
      return kAnyMember;
    case Permission::kStoreSettings:
    case Permission::kStaff:
      return kOwnerOnly;
    case Permission::kCatalogueWrite:
    case Permission::kStockWrite:
    case Permission::kImports:
    case Permission::kExports:
    case Permission::kOrdersReadAll:
    case Permission::kOrdersManage:
    case Permission::kRefunds:
    case Permission::kInvoicesList:
    case Permission::kInvoicesRedirect:
    case Permission::kReports:
    case Permission::kAudit:
      return kOwnerAndManager;
  }
  return kOwnerOnly;
}

// "catalogue_write": the word the refusal's details and the API document use.
inline std::string_view PermissionName(Permission p) {
  return record::WordOf(p);
}

// Whether the caller holds the permission in the store their token acts for. A caller without a
// store holds only kAccount: nothing of any store is theirs to touch.
inline bool Allows(const Principal& caller, Permission p) {
  if (!caller.role)
    return p == Permission::kAccount;
  return RolesOf(p).Has(*caller.role);
}

}  // namespace platform
