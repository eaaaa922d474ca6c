// Planted: the publisher reads the journal and the service's state (allowed)
// but reaches into the ECR handlers (not allowed: mqtt is beside ecr).
#include "journal/planted_journal.h"
#include "service/planted_service.h"
#include "ecr/planted_ecr.h"
