// The built-in skills: listed, fetched, composed, validated and scaffolded
// from the request alone. No handler touches the live configuration or a file.
#include "routes/routes.h"
#include "views/skills.h"

namespace morva::server {

namespace {
Json list_skills();
Json get_skill(PathText name);
Json compose_skills(JsonBody body);
Json validate_skill(JsonBody body);
Json scaffold_skill(JsonBody body);
}  // namespace

void add_skills_routes(Router& router) {
  router.get("/api/v1/skills", list_skills);
  router.get("/api/v1/skills/{name}", get_skill);
  router.post("/api/v1/skills/compose", compose_skills);
  router.post("/api/v1/skills/validate", validate_skill);
  router.post("/api/v1/skills/scaffold", scaffold_skill);
}

namespace {
Json list_skills() { return skill_list_json(); }
Json get_skill(PathText name) { return skill_detail_json(name.text); }
Json compose_skills(JsonBody body) { return skill_composition_json(body.value); }
Json validate_skill(JsonBody body) { return skill_validation_json(body.value); }
Json scaffold_skill(JsonBody body) { return skill_scaffold_json(body.value); }
}  // namespace

}  // namespace morva::server
