// The SUNDIALS libraries of the sundials4py wheel were built for its Python
// bindings: their destructors hand each object's binding-side function table
// to a hook that only the bindings' module defines. The engine attaches no
// such tables (the pointers stay null), so the hooks have nothing to free.
extern "C" {
void SUNContextFunctionTable_Destroy(void*) {}
void SUNLoggerFunctionTable_Destroy(void*) {}
void SUNLinearSolverFunctionTable_Destroy(void*) {}
void SUNNonlinearSolverFunctionTable_Destroy(void*) {}
void SUNStepperFunctionTable_Destroy(void*) {}
void SUNDomEigEstimatorFunctionTable_Destroy(void*) {}
void cvode_user_supplied_fn_table_destroy(void*) {}
}
