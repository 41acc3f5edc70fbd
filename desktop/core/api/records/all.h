// Every server, account and catalogue record, for callers that handle them by name.
#pragma once

#include "api/records/age_rating.h"
#include "api/records/build.h"
#include "api/records/cloud_saves.h"
#include "api/records/games.h"
#include "api/records/identity.h"
#include "api/records/library.h"
#include "api/records/media.h"
#include "api/records/news.h"
#include "api/records/ownership.h"
#include "api/records/page.h"
#include "api/records/price.h"
#include "api/records/requirements.h"
#include "api/records/saves.h"
#include "api/records/user.h"
