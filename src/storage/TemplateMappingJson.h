#pragma once

#include "model/TemplateMapping.h"
#include "storage/JsonView.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace orvane {

// The template mapping's JSON form, as projects and mapping files carry it.
QJsonObject writeTemplateMappingJson(const TemplateMapping& mapping);
// Null with "底图映射数据无效。" in *error when the object is not a valid mapping.
std::shared_ptr<const TemplateMapping> readTemplateMappingJson(const QtJsonView& object,
                                                               QString* error = nullptr);
std::shared_ptr<const TemplateMapping> readTemplateMappingJson(const JsonView& object,
                                                               QString* error = nullptr);

} // namespace orvane
