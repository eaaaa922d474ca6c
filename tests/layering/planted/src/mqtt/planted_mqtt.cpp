// Planted: the publisher reads the journal and the service's state (allowed)
// but reaches into the ECR handlers (not allowed: mqtt is beside ecr).
#include "ecr/planted_ecr.h"
#include "journal/planted_journal.h"
#include "service/planted_service.h"
