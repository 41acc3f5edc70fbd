// Every server, account and catalogue record, for callers that handle them by name.
#pragma once

#include "wire/age_rating.h"
#include "wire/build.h"
#include "wire/cloud_saves.h"
#include "wire/games.h"
#include "wire/identity.h"
#include "wire/library.h"
#include "wire/media.h"
#include "wire/news.h"
#include "wire/ownership.h"
#include "wire/page.h"
#include "wire/price.h"
#include "wire/requirements.h"
#include "wire/saves.h"
#include "wire/user.h"
