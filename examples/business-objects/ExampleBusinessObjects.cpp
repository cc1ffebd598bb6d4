// Business objects that a deployer adds to the server without rebuilding it:
//
//   request-server --business-objects build/lib/libexample_business_objects.so
//
// "Echo" hands its parameters back. "Notes_Add" (TEXT) keeps a note of the calling user in
// the table Notes and answers its ID; "Notes_Count" answers COUNT, the caller's notes.
// Both work on the session's connection: inside a transaction, a ROLLBACK takes the note
// back.
#include "server/BusinessObjects.h"
#include "server/ServiceError.h"

namespace {

void CreateNotes(ns::TStorageSession& database) {
    database.Execute(
        "CREATE TABLE IF NOT EXISTS Notes (id INTEGER PRIMARY KEY, author TEXT, text TEXT)");
}

}  // namespace

extern "C" void ns_register_business_objects(ns::TBusinessObjectRegistry* registry) {
    registry->Register("Echo", [](ns::TnsParams& in, ns::TnsParams& out) {
        for (int i = 0; i < in.Count(); ++i) out.AddParam(in.Items(i).Name, in.Items(i).Value);
    });
    registry->RegisterDatabaseObject(
        "Notes_Add", [](ns::TBusinessContext& context, ns::TnsParams& in, ns::TnsParams& out) {
            const ns::Variant text = in.ParamValue("TEXT", ns::Variant::Null());
            if (text.IsEmptyOrNull() || text.AsString().empty())
                throw ns::TServiceError(ns::seBusinessObjectFailed, "TEXT is missing");
            CreateNotes(context.Database);
            context.Database.Execute("INSERT INTO Notes (author, text) VALUES (?, ?)",
                                     {ns::Variant(context.UserName), ns::Variant(text.AsString())});
            out.AddParam("ID", context.Database.Execute("SELECT last_insert_rowid()").at(0).at(0));
        });
    registry->RegisterDatabaseObject(
        "Notes_Count", [](ns::TBusinessContext& context, ns::TnsParams&, ns::TnsParams& out) {
            CreateNotes(context.Database);
            out.AddParam("COUNT", context.Database
                                      .Execute("SELECT count(*) FROM Notes WHERE author = ?",
                                               {ns::Variant(context.UserName)})
                                      .at(0)
                                      .at(0));
        });
}
